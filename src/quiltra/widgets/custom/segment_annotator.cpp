#include "common/module.hpp"
QUILTRA_MODULE_INIT(widgets_custom_segment_annotator, m) {}
