/*
 * Maps a numeric component id to fixed text through one stateless switch.
 */
#include "installer_helpers/component_name.h"

std::string getComponentName(int32_t componentId) {
  switch (componentId) {
    case 1:
      return "qfx";
    case 2:
      return "vdnm";
    case 3:
      return "kep";
    default:
      return "invalid";
  }
}
