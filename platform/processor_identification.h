#pragma once

#include <cstdint>

namespace platform {

// The four registers a processor identification leaf answers with.
struct IdentificationLeaf {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Runs the processor identification instruction for `leaf` and `subleaf`.
// False on processors without it (anything but x86).
bool QueryProcessorIdentification(uint32_t leaf, uint32_t subleaf, IdentificationLeaf& out);

}  // namespace platform
