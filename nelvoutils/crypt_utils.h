#pragma once

#include <cstdint>
#include <string>

namespace platform {
class SealedFile;
}

// Code-signature checks of the components the installer downloads. A file is
// signed by a detached signature "<file>.p7s" (see platform/code_signature.h);
// the chain names are the certificates' common names, signing certificate
// first, joined with "{|}".
namespace CryptUtils {

// Empties the chain and reads the verified chain of the file into it. True
// when no verified chain was obtained, which callers treat as the failure.
bool GetCANameChain(const std::string& path, std::string& chain);
// The same for a sealed copy, for callers that go on to use the copy (load
// or run exactly the bytes that were checked).
bool GetCANameChain(const platform::SealedFile& file, std::string& chain);

// The signature check of one sealed copy: verifies its detached signature
// and, when it holds, appends the chain's names (after "{|}" when the text is
// not empty); a failed check is logged at ERROR with the reason and leaves the
// text as it was.
void RunCodesign(const platform::SealedFile& file, std::string& chain);

// Verifies the file's signature and, when it holds, appends the chain's
// names (after "{|}" when the text is not empty). A missing file is skipped
// silently; a failed check is logged at ERROR with the reason.
void VerifyAndReadCANameChain(const std::string& path, std::string& chain);

// True when the chain, lower-cased and without "," and ".", holds one of the
// maker's publisher names.
bool IsMakerPublisher(const std::string& chain);

}  // namespace CryptUtils

// Puts "name:code" in front of a comma-separated error-code list.
void PrependErrorCode(const std::string& name, int32_t code, std::string& list);
