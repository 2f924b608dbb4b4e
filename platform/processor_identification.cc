#include "platform/processor_identification.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

bool QueryProcessorIdentification(uint32_t leaf, uint32_t subleaf, IdentificationLeaf& out) {
#if defined(__x86_64__) || defined(__i386__)
  // The raw instruction: the highest-leaf checks are the caller's, as on the
  // processors it describes.
  __cpuid_count(leaf, subleaf, out.eax, out.ebx, out.ecx, out.edx);
  return true;
#else
  (void)leaf;
  (void)subleaf;
  out = IdentificationLeaf{};
  return false;
#endif
}

}  // namespace platform
