/*
 * Tests the subset's children too, since libxml2 creates the subset node even for a DOCTYPE
 * without declarations.
 */
#include "platform/xml_subset.h"

#include <libxml/tree.h>

namespace platform {

bool DeclaresInternalSubset(const _xmlDoc* document) {
  return document && document->intSubset && document->intSubset->children;
}

}  // namespace platform
