/*
 * Reads and empties the process-wide cookie store through a new curl easy handle attached to the
 * share that ProcessCookieShare returns. Each call builds its own handle and frees it on return.
 */
#include "support/stored_cookies.h"

#include <curl/curl.h>

#include <memory>

#include "common/http/cookie_store.h"

namespace testsupport {
namespace {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A handle on the shared store.
std::unique_ptr<CURL, EasyCleanup> StoreHandle() {
  CURLSH* share = ProcessCookieShare();
  std::unique_ptr<CURL, EasyCleanup> h(curl_easy_init());
  if (h && share) curl_easy_setopt(h.get(), CURLOPT_SHARE, share);
  return h;
}

}  // namespace

std::vector<std::string> StoredCookies() {
  std::vector<std::string> lines;
  auto h = StoreHandle();
  curl_slist* list = nullptr;
  // With no handle, or when curl cannot list the cookies, the result is an empty list rather than
  // an error.
  if (!h || curl_easy_getinfo(h.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
  std::unique_ptr<curl_slist, SlistFree> owned(list);
  for (curl_slist* l = list; l; l = l->next) lines.emplace_back(l->data);
  return lines;
}

void ClearStoredCookies() {
  if (auto h = StoreHandle()) curl_easy_setopt(h.get(), CURLOPT_COOKIELIST, "ALL");
}

}  // namespace testsupport
