/* Stand-in for bootstrap-toc 1.0.1, which pkgdown's pages load from a CDN
 * and which no package registry carries: tools/site.sh puts it in
 * pkgdown's cache when the CDN cannot be reached. Toc.init lists the
 * headings in $scope as links in $nav, the lower levels nested under the
 * level above. */
window.Toc = {
  init: function (options) {
    var $nav = options.$nav, $scope = options.$scope;
    if (!$nav || !$nav.length) return;
    var $list = $('<ul class="nav nav-pills flex-column"></ul>'), $sub = null, top = null;
    $scope.each(function () {
      var level = Number(this.tagName.substring(1));
      var id = this.id || $(this).closest('[id]').attr('id');
      if (!id) return;
      var $item = $('<li class="nav-item"></li>').append(
        $('<a class="nav-link"></a>').attr('href', '#' + id).text($(this).clone().children('.anchor').remove().end().text().trim()));
      if (top === null) top = level;
      if (level === top) {
        $list.append($item);
        $sub = null;
      } else {
        if ($sub === null) {
          $sub = $('<ul class="nav nav-pills flex-column"></ul>');
          ($list.children().last().length ? $list.children().last() : $list).append($sub);
        }
        $sub.append($item);
      }
    });
    $nav.append($list);
  }
};
