#include "elevation/trellan_wrapper_helper.h"

// Nothing is initialised until the hand-off subsystem is built, so nothing to close.
void TrellanWrapperHelper::close() {}
