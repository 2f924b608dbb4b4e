/*
 * Makes ids from the platform's UUID call and falls back to a shuffled alphabet when that returns
 * 1 or leaves the text empty.
 */
#include "signin/foundation/unique_id.h"

#include <cstdint>
#include <random>
#include <utility>

#include "signin/foundation/signin_os_utils.h"

namespace talvo::kvl::internal {
namespace {

constexpr size_t kUuidLength = 36;

std::string ShuffledAlphabetId() {
  std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device("/dev/urandom");
  std::mt19937 generator(static_cast<uint32_t>(device()));
  for (size_t i = 0; i + 1 < alphabet.size(); ++i) {
    // Draws among the characters not yet placed, so the result has no repeats: at i = 0 from all
    // 62, at i = 60 from the last two.
    std::uniform_int_distribution<size_t> draw(0, alphabet.size() - 1 - i);
    const size_t j = draw(generator);
    if (j != 0)
      std::swap(alphabet[i], alphabet[i + j]);
  }
  alphabet.resize(kUuidLength);
  return alphabet;
}

}  // namespace

std::string CreateUniqueId() {
  std::string uuid;
  if (OSUtils::CreateUuid(uuid) != 1 && !uuid.empty())
    return uuid;
  return ShuffledAlphabetId();
}

}  // namespace talvo::kvl::internal
