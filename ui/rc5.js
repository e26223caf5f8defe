// RC-5 logger panel (least form until its screen lands).
var NvsRc5Panel = (function () {
  'use strict';
  return { create() { return null; } };
})();
