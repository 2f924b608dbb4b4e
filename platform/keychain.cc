/*
 * Keeps password items in an encrypted file and lets callers create, find, change and delete them.
 * Each such call passes Enter, which applies the test switches, and then WithItems, which opens
 * the folder, takes the lock, reads the key, decrypts and parses the list, runs one lambda on it
 * and, for a change, writes the whole list back. Faults holds the test switches but also the
 * locked flags that Lock and Unlock work on. DefaultStore comes first: it makes the folder and,
 * unless the store is locked, the key that later reads need.
 */
#include "platform/keychain.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/file_io.h"
#include "platform/host_root.h"
#include "platform/privileges.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"

namespace platform::keychain {
namespace {

// Stands for a store file that does not decrypt or parse.
constexpr Status kDecode = -26275;
// AES-256 takes a key of exactly this length; ReadKey refuses a key file of another size.
constexpr size_t kKeyBytes = 32;
// OpenSSL assumes twelve bytes for a GCM nonce, so neither Seal nor Open sets a length; another
// size would need an explicit call in both.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Leads the sealed bytes and is authenticated with them. kMagicBytes leaves out the terminating
// zero.
constexpr char kMagic[] = "VKS1";
constexpr size_t kMagicBytes = 4;
// A store larger than this is refused rather than read into memory.
constexpr off_t kMaxStoreBytes = 64 << 20;

// The fields are written in this order by Serialize and read back in the same order by Parse, so a
// new field has to be added to both and makes older files unreadable.
struct Item {
  std::string type;
  std::string service;
  std::string account;
  std::string data;
  Access access;
};
using Items = std::vector<Item>;

// One mutex guards all the fields. It is not recursive, so code holding it must not call IsLocked,
// SetLocked, StoreUser or Enter.
struct Faults {
  std::mutex mutex;
  std::map<std::string, std::pair<Status, int>> forced;  // status, calls left
  std::map<std::string, Timing::Nominal> delays;
  // Indexed by the numeric value of Scope: 0 for the user store, 1 for the system store.
  bool locked[2] = {false, false};
  bool unlockFails = false;
  std::optional<UserAccount> user;
};

// Allocated once and never freed, so no destructor runs at exit while another thread may still use
// the mutex.
Faults& State() {
  static Faults* faults = new Faults;
  return *faults;
}

// Applies the test switches of `operation`: its delay, then its forced status.
Status Enter(const std::string& operation) {
  Timing::Nominal delay{0};
  std::optional<Status> forced;
  {
    Faults& f = State();
    std::lock_guard lock(f.mutex);
    if (auto it = f.delays.find(operation); it != f.delays.end())
      delay = it->second;
    if (auto it = f.forced.find(operation); it != f.forced.end()) {
      forced = it->second.first;
      // With 2 calls left, the first call leaves 1 and the second reaches 0 and erases the entry,
      // so the third runs normally.
      if (--it->second.second <= 0)
        f.forced.erase(it);
    }
  }
  // Sleeps after the mutex is released; otherwise one delayed operation would hold up every other
  // user of the state.
  if (delay.count() > 0)
    Timing::Sleep(delay);
  return forced.value_or(kOk);
}

bool IsLocked(Scope scope) {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  return f.locked[static_cast<int>(scope)];
}

// The flag belongs to the scope, not the folder, and lives in memory only: other processes do not
// see it.
void SetLocked(Scope scope, bool locked) {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  f.locked[static_cast<int>(scope)] = locked;
}

// A user set for tests wins over the effective one.
std::optional<UserAccount> StoreUser() {
  {
    Faults& f = State();
    std::lock_guard lock(f.mutex);
    if (f.user)
      return f.user;
  }
  return EffectiveUser();
}

const char* BaseName(Scope scope) {
  return scope == Scope::kUser ? "login" : "System";
}
std::string FileName(Scope scope, const char* suffix) {
  return std::string(BaseName(scope)) + suffix;
}

// ELOOP counts as denied because O_NOFOLLOW gives it when a file name turns out to be a symbolic
// link. Everything not listed, such as ENOENT for a folder that does not exist, becomes kDecode.
Status ErrnoStatus(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case ELOOP:
      return kPermissionDenied;
    case ENOMEM:
      return kMemory;
    case ENOSPC:
    case EDQUOT:
      return kNoSpace;
    default:
      return kDecode;
  }
}

// --- serialisation -------------------------------------------------------

void PutText(std::string* out, const std::string& text) {
  // The length goes first as four bytes, lowest first: "abc" becomes 03 00 00 00 61 62 63. Text
  // may therefore hold any bytes, zeros included.
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out->append(text);
}

// Reads back what PutText wrote, one field at a time. A failed read may already have moved past
// the length, so callers give up at the first false.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool Number(uint32_t* n) {
    // pos_ never passes the end, so the subtraction cannot wrap; comparing what is left also
    // avoids an overflow in pos_ + n.
    if (bytes_.size() - pos_ < 4)
      return false;
    *n = 0;
    // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the
    // higher bits.
    for (int i = 0; i < 4; ++i)
      *n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool Text(std::string* text) {
    uint32_t n = 0;
    if (!Number(&n) || bytes_.size() - pos_ < n)
      return false;
    text->assign(bytes_, pos_, n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  // Only a reference, so the string must outlive the reader.
  const std::string& bytes_;
  size_t pos_ = 0;
};

// Flattens the list into PutText fields. Counts are decimal text inside such a field, so two items
// start with 01 00 00 00 '2'. The result holds the passwords in clear, and Save wipes it.
std::string Serialize(const Items& items) {
  std::string out;
  PutText(&out, std::to_string(items.size()));
  for (const Item& item : items) {
    PutText(&out, item.type);
    PutText(&out, item.service);
    PutText(&out, item.account);
    PutText(&out, item.data);
    PutText(&out, item.access.descriptor);
    PutText(&out, std::to_string(item.access.entries.size()));
    for (const AccessEntry& entry : item.access.entries) {
      // "-" means any application, while "0" means an empty list; Parse relies on the difference
      // to restore the optional.
      PutText(&out, entry.applications ? std::to_string(entry.applications->size()) : "-");
      if (entry.applications)
        for (const std::string& app : *entry.applications)
          PutText(&out, app);
      PutText(&out, entry.description);
      PutText(&out, std::to_string(entry.promptSelector));
    }
  }
  return out;
}

// Accepts one to nine digits. The largest value, 999999999, fits an unsigned long, so stoul cannot
// throw on what gets through.
bool Count(Reader* r, size_t* n) {
  std::string text;
  if (!r->Text(&text) || text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *n = std::stoul(text);
  return true;
}

bool Parse(const std::string& bytes, Items* items) {
  Reader r(bytes);
  size_t count = 0;
  if (!Count(&r, &count))
    return false;
  // No space is reserved from the count, so a huge count in a short input just fails once the
  // bytes run out.
  for (size_t i = 0; i < count; ++i) {
    Item item;
    size_t entries = 0;
    if (!r.Text(&item.type) || !r.Text(&item.service) || !r.Text(&item.account) ||
        !r.Text(&item.data) || !r.Text(&item.access.descriptor) || !Count(&r, &entries))
      return false;
    for (size_t e = 0; e < entries; ++e) {
      AccessEntry entry;
      std::string apps;
      if (!r.Text(&apps))
        return false;
      // Applies the same digit rule as Count, which cannot be used here because the field may also
      // be "-".
      if (apps != "-") {
        if (apps.empty() || apps.size() > 9 ||
            apps.find_first_not_of("0123456789") != std::string::npos)
          return false;
        const size_t n = std::stoul(apps);
        entry.applications.emplace();
        for (size_t a = 0; a < n; ++a) {
          std::string app;
          if (!r.Text(&app))
            return false;
          entry.applications->push_back(std::move(app));
        }
      }
      // Checked before narrowing: 65536 would otherwise turn into 0.
      size_t prompt = 0;
      if (!r.Text(&entry.description) || !Count(&r, &prompt) || prompt > 0xffff)
        return false;
      entry.promptSelector = static_cast<uint16_t>(prompt);
      item.access.entries.push_back(std::move(entry));
    }
    items->push_back(std::move(item));
  }
  // Leftover bytes make the whole list invalid. On false, items may already hold the entries
  // parsed so far.
  return r.AtEnd();
}

// --- encryption ----------------------------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool Seal(const std::string& key, const std::string& plain, std::string* out) {
  unsigned char nonce[kNonceBytes];
  // The same key seals every save, so each one needs a fresh nonce; repeating one under GCM would
  // break both secrecy and authentication.
  if (RAND_bytes(nonce, sizeof nonce) != 1)
    return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  int len = 0;
  // A null output buffer tells OpenSSL that these bytes are associated data: authenticated but not
  // encrypted. Open has to feed the same bytes before the cipher text or the tag will not match.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic),
                        kMagicBytes) != 1)
    return false;
  // GCM output is as long as its input; the 16 spare bytes are room only, and just the first total
  // bytes are kept.
  std::string cipher(plain.size() + 16, '\0');
  auto* c = reinterpret_cast<unsigned char*>(cipher.data());
  int total = 0;
  if (EVP_EncryptUpdate(ctx.get(), c, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return false;
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), c + total, &len) != 1)
    return false;
  total += len;
  unsigned char tag[kTagBytes];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1)
    return false;
  // Layout: magic, nonce, cipher text, tag. A plain text of 100 bytes gives 4 + 12 + 100 + 16 =
  // 132.
  out->assign(kMagic, kMagicBytes);
  out->append(reinterpret_cast<char*>(nonce), kNonceBytes);
  out->append(cipher, 0, total);
  out->append(reinterpret_cast<char*>(tag), kTagBytes);
  return true;
}

bool Open(const std::string& key, const std::string& sealed, std::string* plain) {
  // At least 32 bytes must be present, or the subtraction for cipherBytes below would wrap.
  if (sealed.size() < kMagicBytes + kNonceBytes + kTagBytes ||
      sealed.compare(0, kMagicBytes, kMagic) != 0)
    return false;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagicBytes);
  // For a file of 132 bytes this is 100, and the tag starts at offset 116.
  const size_t cipherBytes = sealed.size() - kMagicBytes - kNonceBytes - kTagBytes;
  const auto* cipher = nonce + kNonceBytes;
  unsigned char tag[kTagBytes];
  // Copied out because the OpenSSL control call takes a pointer to non-const data.
  std::copy(cipher + cipherBytes, cipher + cipherBytes + kTagBytes, tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic),
                        kMagicBytes) != 1)
    return false;
  plain->assign(cipherBytes + 16, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain->data());
  if (EVP_DecryptUpdate(ctx.get(), p, &len, cipher, static_cast<int>(cipherBytes)) != 1)
    return false;
  int total = len;
  // The tag is compared only in the final step, so the bytes decrypted until then are unproven and
  // must not be used before it succeeds.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + total, &len) != 1) {
    // Wipes the unproven plain text instead of leaving it with the caller.
    OPENSSL_cleanse(plain->data(), plain->size());
    return false;
  }
  plain->resize(total + len);
  return true;
}

// --- files ----------------------------------------------------------------

bool ReadAll(int fd, std::string* out) {
  // Checked on the open descriptor, so the answer is about the very file being read. A folder,
  // pipe or device is refused here.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStoreBytes)
    return false;
  out->clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before it delivers anything; that is no failure.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// A store opened for one operation: its folder, its lock held, its key read.
class OpenStore {
 public:
  // The order matters: the folder comes first because the other files are opened relative to it,
  // then the lock, then the key, which may only be read or made while the lock is held.
  Status Begin(const Store& store, bool write) {
    store_ = store;
    dir_.reset(open(store.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_.valid())
      return ErrnoStatus(errno);
    struct stat st {};
    if (fstat(dir_.get(), &st) != 0)
      return ErrnoStatus(errno);
    // Taken from the folder, these decide who may go on and whom Adopt gives new files to.
    owner_ = st.st_uid;
    group_ = st.st_gid;
    if (owner_ != geteuid() && geteuid() != 0)
      return kPermissionDenied;
    // A separate lock file is needed because flock binds to the opened file, not its name: after
    // Save renames a new store into place, a lock on the old one would no longer keep anybody out.
    // Reading creates it too.
    lock_.reset(openat(dir_.get(), FileName(store.scope, ".lock").c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_.valid())
      return ErrnoStatus(errno);
    // Had root left it root-owned at mode 0600, the user's next O_RDWR open would fail with
    // EACCES.
    Adopt(lock_.get());
    // Blocks until the lock is free and tries again when a signal interrupts the wait.
    while (flock(lock_.get(), write ? LOCK_EX : LOCK_SH) != 0)
      if (errno != EINTR)
        return ErrnoStatus(errno);
    return ReadKey(write);
  }

  Status Load(Items* items) {
    UniqueFd fd(openat(dir_.get(), FileName(store_.scope, ".keychain").c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A store that was never saved has no file yet and counts as empty, not as an error.
    if (!fd.valid())
      return errno == ENOENT ? kOk : ErrnoStatus(errno);
    std::string sealed;
    std::string plain;
    if (!ReadAll(fd.get(), &sealed) || !Open(key_, sealed, &plain))
      return kDecode;
    bool parsed = Parse(plain, items);
    // The parsed items hold their own copies, so the decrypted buffer can be wiped whether or not
    // parsing worked.
    OPENSSL_cleanse(plain.data(), plain.size());
    return parsed ? kOk : kDecode;
  }

  // Replaces the whole file, so the exclusive lock has to be held since the Load that produced the
  // items; otherwise changes made in between would be lost.
  Status Save(const Items& items) {
    std::string plain = Serialize(items);
    std::string sealed;
    bool ok = Seal(key_, plain, &sealed);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
      return kMemory;
    const std::string final = FileName(store_.scope, ".keychain");
    std::string temp;
    UniqueFd fd = CreateTemp(final, &temp);
    if (!fd.valid())
      return ErrnoStatus(errno);
    // The data reaches the disk before the rename; in the other order a crash could leave the
    // final name on an incomplete file.
    if (!WriteAll(fd.get(), sealed.data(), sealed.size()) || fsync(fd.get()) != 0) {
      // The status is taken before unlinkat, which can overwrite errno.
      Status s = ErrnoStatus(errno);
      unlinkat(dir_.get(), temp.c_str(), 0);
      return s;
    }
    if (renameat(dir_.get(), temp.c_str(), dir_.get(), final.c_str()) != 0) {
      Status s = ErrnoStatus(errno);
      unlinkat(dir_.get(), temp.c_str(), 0);
      return s;
    }
    // Makes the rename itself durable. By now the new file is in place, so the result does not
    // change the answer.
    fsync(dir_.get());
    return kOk;
  }

  // Clears the key from memory before the string frees its buffer.
  ~OpenStore() {
    if (!key_.empty())
      OPENSSL_cleanse(key_.data(), key_.size());
  }

 private:
  // Files of a user's store belong to that user even when root writes them.
  void Adopt(int fd) {
    if (geteuid() == 0 && owner_ != 0)
      (void)fchown(fd, owner_, group_);
  }

  UniqueFd CreateTemp(const std::string& final, std::string* name) {
    // O_EXCL makes sure the file is new. Only a name that already exists leads to another attempt;
    // other errors go back at once, with errno left for the caller to translate.
    for (int attempt = 0; attempt < 16; ++attempt) {
      unsigned char random[6];
      if (RAND_bytes(random, sizeof random) != 1)
        break;
      *name = final + ".";
      for (unsigned char b : random)
        *name += HexDigit(b);
      UniqueFd fd(openat(dir_.get(), name->c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.valid()) {
        Adopt(fd.get());
        return fd;
      }
      if (errno != EEXIST)
        return fd;
    }
    errno = EEXIST;
    return UniqueFd();
  }

  // create is true only when Begin holds the exclusive lock, so two processes cannot each make a
  // key and encrypt under different ones.
  Status ReadKey(bool create) {
    const std::string name = FileName(store_.scope, ".key");
    UniqueFd fd(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT && create) {
      std::string key(kKeyBytes, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1)
        return kMemory;
      std::string temp;
      UniqueFd out = CreateTemp(name, &temp);
      if (!out.valid())
        return ErrnoStatus(errno);
      // Written aside and renamed like the store, so the key's name never shows a half-written
      // key.
      bool ok = WriteAll(out.get(), key.data(), key.size()) && fsync(out.get()) == 0 &&
                renameat(dir_.get(), temp.c_str(), dir_.get(), name.c_str()) == 0;
      OPENSSL_cleanse(key.data(), key.size());
      if (!ok) {
        Status s = ErrnoStatus(errno);
        unlinkat(dir_.get(), temp.c_str(), 0);
        return s;
      }
      fd.reset(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    // Without create, a missing key means the store cannot be unlocked, and so does one of the
    // wrong length below.
    if (!fd.valid())
      return errno == ENOENT ? kUserCanceled : ErrnoStatus(errno);
    if (!ReadAll(fd.get(), &key_) || key_.size() != kKeyBytes)
      return kUserCanceled;
    return kOk;
  }

  Store store_;
  UniqueFd dir_;
  UniqueFd lock_;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::string key_;
};

// Runs `change` on the store's items under its lock; saves them when it
// returns 0 and `write` is set.
template <typename Change>
Status WithItems(const Store& store, bool write, Change change) {
  // Tested before any file is opened, so a locked store answers at once, even for a missing item.
  if (IsLocked(store.scope))
    return kAuthFailed;
  try {
    OpenStore open;
    Items items;
    Status s = open.Begin(store, write);
    // Each step runs only if the one before it succeeded, so a lambda that returns an error, such
    // as kDuplicateItem, leaves the file as it was.
    if (s == kOk)
      s = open.Load(&items);
    if (s == kOk)
      s = change(items);
    if (s == kOk && write)
      s = open.Save(items);
    // Reached on failures as well, since the items may have been loaded before a later step
    // failed. Lambdas must copy out what the caller is to keep.
    for (Item& item : items)
      OPENSSL_cleanse(item.data.data(), item.data.size());
    return s;
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
}

// A linear search for the first exact match. Create and Modify refuse a second item with the same
// pair, so at most one is expected.
Items::iterator FindIn(Items& items, const std::string& service, const std::string& account) {
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->service == service && it->account == account)
      return it;
  return items.end();
}

std::optional<std::string> MakeSystemFolder() {
  std::optional<std::string> lib =
      StandardFolder(StandardDirectory::kLibrary, FolderDomain::kLocal);
  if (!lib)
    return std::nullopt;
  std::string path = *lib + "/Keychains";
  // An existing folder is fine here; fchmod below then sets its mode, whatever it was before and
  // whatever the umask took away.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || fchmod(fd.get(), 0700) != 0)
    return std::nullopt;
  return path;
}

}  // namespace

bool ItemListReadable(const std::string& bytes) {
  Items items;
  return Parse(bytes, &items);
}

Status DefaultStore(int32_t scope, Store* out) {
  if (Status s = Enter("DefaultStore"); s != kOk)
    return s;
  // Checked before the cast, because the value later indexes the two locked flags.
  if (out == nullptr || (scope != 0 && scope != 1))
    return kParam;
  Store store;
  store.scope = static_cast<Scope>(scope);
  if (store.scope == Scope::kSystem) {
    if (!IsAdministrator())
      return kPermissionDenied;
    std::optional<std::string> folder = MakeSystemFolder();
    if (!folder)
      return kPermissionDenied;
    store.folder = *folder;
  } else {
    std::optional<UserAccount> user = StoreUser();
    if (!user)
      return kPermissionDenied;
    std::optional<std::string> library = UserFolderPath(StandardDirectory::kLibrary, *user);
    if (!library)
      return kPermissionDenied;
    store.folder = *library + "/Keychains";
    UniqueFd fd = MakeAndOpenFolderInHome(*user, store.folder, 0700);
    if (!fd.valid())
      return kPermissionDenied;
  }
  // Makes the store's key on first use.
  if (IsLocked(store.scope)) {
    *out = store;
    // A locked store is still handed out, without making its key; operations on it answer
    // kAuthFailed until it is unlocked.
    return kOk;
  }
  try {
    OpenStore open;
    // Opened for writing only because that lets ReadKey create the key. No items are loaded, and
    // the lock ends with this block.
    if (Status s = open.Begin(store, true); s != kOk)
      return s;
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
  *out = store;
  return kOk;
}

Status Unlock(const Store& store) {
  if (Status s = Enter("Unlock"); s != kOk)
    return s;
  {
    Faults& f = State();
    std::lock_guard lock(f.mutex);
    if (f.unlockFails)
      return kUserCanceled;
  }
  // Opened for reading, so a missing key is not replaced. Every failure becomes kUserCanceled and
  // leaves the flag set; the item file itself is not decrypted.
  OpenStore open;
  if (open.Begin(store, false) != kOk)
    return kUserCanceled;
  SetLocked(store.scope, false);
  return kOk;
}

Status Lock(const Store& store) {
  if (Status s = Enter("Lock"); s != kOk)
    return s;
  SetLocked(store.scope, true);
  return kOk;
}

Status FindGenericPassword(const Store& store, const std::string& service,
                           const std::string& account, std::string* data, ItemRef* ref) {
  if (Status s = Enter("Find"); s != kOk)
    return s;
  // The outputs are filled only on a match; on any other status they keep their old values.
  return WithItems(store, false, [&](Items& items) {
    auto it = FindIn(items, service, account);
    if (it == items.end())
      return kItemNotFound;
    if (data)
      *data = it->data;
    // The reference holds names, not a position, so it survives rewrites of the list but no longer
    // matches once the item is renamed.
    if (ref)
      *ref = ItemRef{store, service, account};
    return kOk;
  });
}

void FreeContent(std::string* data) {
  if (data == nullptr)
    return;
  // Wiped while the size is still known; clear only resets the length and would leave the bytes in
  // the buffer.
  OPENSSL_cleanse(data->data(), data->size());
  data->clear();
}

Status CreateGenericPassword(const Store& store, const std::string& type,
                             const std::string& service, const std::string& account,
                             const std::string& data, const Access& access) {
  if (Status s = Enter("Create"); s != kOk)
    return s;
  // Counts bytes, not characters.
  if (type.size() != 4)
    return kParam;
  return WithItems(store, true, [&](Items& items) {
    // Checked under the exclusive lock that also covers the save, so no other process can add the
    // same pair in between.
    if (FindIn(items, service, account) != items.end())
      return kDuplicateItem;
    items.push_back(Item{type, service, account, data, access});
    return kOk;
  });
}

Status ModifyItem(const ItemRef& item, const std::string& type, const std::string& service,
                  const std::string& account, const std::string& data) {
  if (Status s = Enter("Modify"); s != kOk)
    return s;
  if (type.size() != 4)
    return kParam;
  return WithItems(item.store, true, [&](Items& items) {
    auto it = FindIn(items, item.service, item.account);
    if (it == items.end())
      return kItemNotFound;
    auto other = FindIn(items, service, account);
    // Finding the item itself is allowed, which is the usual case where only the data changes.
    if (other != items.end() && other != it)
      return kDuplicateItem;
    // Wiped first, because the assignment may move to a new buffer and free the old one with the
    // password in it.
    OPENSSL_cleanse(it->data.data(), it->data.size());
    it->type = type;
    it->service = service;
    it->account = account;
    it->data = data;
    return kOk;
  });
}

Status DeleteItem(const ItemRef& item) {
  if (Status s = Enter("Delete"); s != kOk)
    return s;
  return WithItems(item.store, true, [&](Items& items) {
    auto it = FindIn(items, item.service, item.account);
    if (it == items.end())
      return kItemNotFound;
    // Wiped before the erase, which moves later items down over it.
    OPENSSL_cleanse(it->data.data(), it->data.size());
    items.erase(it);
    return kOk;
  });
}

Status CreateAccess(const std::string& descriptor,
                    const std::optional<std::vector<std::string>>& trusted, Access* out) {
  if (Status s = Enter("CreateAccess"); s != kOk)
    return s;
  if (out == nullptr)
    return kParam;
  Access access;
  access.descriptor = descriptor;
  // No list becomes an empty list, not an empty optional, which would mean any application.
  access.entries.push_back(
      AccessEntry{trusted.value_or(std::vector<std::string>{}), descriptor, 0});
  *out = std::move(access);
  return kOk;
}

Status CopyAccessEntries(const Access& access, std::vector<AccessEntry>* out) {
  if (Status s = Enter("CopyAccessEntries"); s != kOk)
    return s;
  if (out == nullptr)
    return kParam;
  *out = access.entries;
  return kOk;
}

Status CopyEntryContents(const Access& access, size_t index, AccessEntry* out) {
  if (Status s = Enter("CopyEntryContents"); s != kOk)
    return s;
  if (out == nullptr || index >= access.entries.size())
    return kParam;
  *out = access.entries[index];
  return kOk;
}

Status SetEntryContents(Access* access, size_t index, const AccessEntry& contents) {
  if (Status s = Enter("SetEntryContents"); s != kOk)
    return s;
  // Indexes run from 0 to size - 1, so this can replace an entry but not append one. Only the
  // caller's object changes, not a stored item.
  if (access == nullptr || index >= access->entries.size())
    return kParam;
  access->entries[index] = contents;
  return kOk;
}

Status CopyItemAccess(const ItemRef& item, Access* out) {
  if (Status s = Enter("CopyItemAccess"); s != kOk)
    return s;
  if (out == nullptr)
    return kParam;
  return WithItems(item.store, false, [&](Items& items) {
    auto it = FindIn(items, item.service, item.account);
    if (it == items.end())
      return kItemNotFound;
    *out = it->access;
    return kOk;
  });
}

void SetUserForTesting(std::optional<UserAccount> account) {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  f.user = std::move(account);
}

void ForceNextStatusForTesting(const std::string& operation, Status status, int calls) {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  // Replaces whatever was still pending for this operation instead of adding to it.
  f.forced[operation] = {status, calls};
}

void SetDelayForTesting(const std::string& operation, Timing::Nominal delay) {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  // Stays in force for every later call until it is changed or reset.
  f.delays[operation] = delay;
}

void SetStoreLockedForTesting(int32_t scope, bool locked) {
  SetLocked(scope == 0 ? Scope::kUser : Scope::kSystem, locked);
}

void SetUnlockFailsForTesting(bool fails) {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  f.unlockFails = fails;
}

// Clears the locked flags too, but keeps the user given to SetUserForTesting, which has to be
// reset separately.
void ResetFaultsForTesting() {
  Faults& f = State();
  std::lock_guard lock(f.mutex);
  f.forced.clear();
  f.delays.clear();
  f.locked[0] = f.locked[1] = false;
  f.unlockFails = false;
}

}  // namespace platform::keychain
