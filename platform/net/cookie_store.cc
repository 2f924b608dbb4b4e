#include "platform/net/cookie_store.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/net/curl_global.h"

namespace platform::net {

namespace {

// libcurl asks for one lock per kind of shared data; the store shares cookies only, but the
// share handle itself is locked too, so keep one mutex per kind.
struct Share {
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLSH* handle = nullptr;

  Share() {
    EnsureCurlGlobal();
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[data].unlock();
  }
};

// Never destroyed: transfers on other threads may still use it while the process exits.
Share& TheShare() {
  static Share* share = new Share;
  return *share;
}

// A transfer handle attached to the store, to read or change it.
struct Probe {
  CURL* easy = curl_easy_init();
  Probe() {
    curl_easy_setopt(easy, CURLOPT_SHARE, TheShare().handle);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
  ~Probe() { curl_easy_cleanup(easy); }
};

}  // namespace

void* CookieStore::ShareHandle() {
  return TheShare().handle;
}

std::vector<std::string> CookieStore::List() {
  Probe probe;
  std::vector<std::string> lines;
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(probe.easy, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) {
    for (curl_slist* item = cookies; item; item = item->next)
      lines.emplace_back(item->data);
    curl_slist_free_all(cookies);
  }
  return lines;
}

void CookieStore::Clear() {
  Probe probe;
  curl_easy_setopt(probe.easy, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace platform::net
