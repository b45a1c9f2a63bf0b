/*
 * Functions registered as C-callables for vorsel's own tests only, in the
 * format of inst/include/vorsel_exports.h, which they extend. They are not
 * part of the installed header: other packages cannot rely on them.
 */

/* normal equations: the dense blocks of a compressed-column A, whose part
 * of A^T A the BLAS forms, beside the quads of the rest */
VRS_EXPORT(int, vrs_get_AtA_ccsA_blocks, get_AtA_ccsA_blocks,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, vrs_quads *quads, int *nwords, vrs_dense_blocks *blocks),
    (A, AtA, shape, quads, nwords, blocks))
VRS_EXPORT_VOID(vrs_calc_AtA_ccsA_blocks, calc_AtA_ccsA_blocks,
    (const vrs_ccsm *A, vrs_ccsm *AtA, int shape, const vrs_quads *quads, int nquads,
     const vrs_dense_blocks *blocks),
    (A, AtA, shape, quads, nquads, blocks))
VRS_EXPORT_VOID(vrs_dense_blocks_free, dense_blocks_free, (vrs_dense_blocks *blocks), (blocks))
