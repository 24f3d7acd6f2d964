#include "common/http/cookie_store.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/http/cracked_url.h"
#include "platform/text.h"

namespace {

// libcurl's shared cookie list, guarded by one lock per kind of shared data.
class CookieShare {
 public:
  CookieShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieShare() {
    if (share_) curl_share_cleanup(share_);
  }
  CookieShare(const CookieShare&) = delete;
  CookieShare& operator=(const CookieShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieShare*>(self)->Slot(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieShare*>(self)->Slot(data).unlock();
  }
  std::mutex& Slot(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return locks_[i < locks_.size() ? i : 0];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasControlCharacters(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// The folder of a URL path, as a cookie without a path attribute gets it.
std::string DefaultPath(const std::string& urlPath) {
  if (urlPath.empty() || urlPath[0] != '/') return "/";
  size_t last = urlPath.rfind('/');
  return last == 0 ? "/" : urlPath.substr(0, last);
}

// Expiry times in the past are all written as this one: the cookie list drops a
// cookie as soon as its expiry has passed, and 0 would mean "ends with the session".
constexpr long long kLongExpired = 1;
// The latest expiry written: far enough to never come, small enough for any reader.
constexpr long long kFarFuture = 253402300799;  // 9999-12-31 23:59:59 UTC
// The mark in front of the domain of a stored cookie that scripts may not read.
constexpr std::string_view kHttpOnlyMark = "#HttpOnly_";

// A stored line's name, domain and path: the cookie a later line of the same three
// replaces. The domain column keeps its "#HttpOnly_" mark off.
std::string CookieIdentity(std::string_view line) {
  if (line.starts_with(kHttpOnlyMark)) line.remove_prefix(kHttpOnlyMark.size());
  std::string_view columns[7];
  size_t count = 0;
  for (size_t at = 0; count < 7;) {
    const size_t tab = line.find('\t', at);
    columns[count++] = line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (count < 7) return {};
  return Lower(columns[0]) + "\t" + std::string(columns[2]) + "\t" + std::string(columns[5]);
}

// Whether the cookie list holds line as written; an expired one also counts as stored
// once no cookie of its name, domain and path is left (the list may drop it at once).
bool InCookieList(CURL* easy, const std::string& line, bool expired) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return false;
  const std::string identity = CookieIdentity(line);
  bool same = false, sameIdentity = false;
  for (const curl_slist* item = list; item && !same; item = item->next) {
    if (!item->data) continue;
    same = line == item->data;
    sameIdentity = sameIdentity || CookieIdentity(item->data) == identity;
  }
  curl_slist_free_all(list);
  return same || (expired && !sameIdentity);
}

}  // namespace

CURLSH* ProcessCookieShare() {
  static CookieShare share;
  return share.get();
}

int InternetSetCookie(std::string_view url, const char* name, std::string_view data) {
  CrackedUrl cracked;
  if (!cracked.Crack(url)) return 0;
  if (cracked.m_nScheme != kSchemeHttp && cracked.m_nScheme != kSchemeHttps) return 0;
  // The host and path come decoded: an escaped tab or line break would split the stored
  // line, which the cookie list then drops without a word.
  if (HasControlCharacters(cracked.m_strHost) || HasControlCharacters(cracked.m_strPath)) return 0;

  std::string text = name ? std::string(name) + "=" + std::string(data) : std::string(data);
  if (HasControlCharacters(text)) return 0;

  std::string_view rest = text;
  size_t semi = rest.find(';');
  std::string_view pair = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return 0;
  std::string_view cookieName = Trim(pair.substr(0, eq));
  std::string_view cookieValue = Trim(pair.substr(eq + 1));
  if (cookieName.empty()) return 0;

  std::string host = Lower(cracked.m_strHost);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string domain = host;
  bool tailmatch = false;
  std::string path = DefaultPath(cracked.m_strPath);
  bool secure = false;
  bool httpOnly = false;
  long long expires = 0;
  bool haveMaxAge = false;

  while (!rest.empty()) {
    semi = rest.find(';');
    std::string_view attr = Trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    size_t aeq = attr.find('=');
    std::string key = Lower(Trim(attr.substr(0, aeq)));
    std::string value(aeq == std::string_view::npos ? std::string_view() : Trim(attr.substr(aeq + 1)));
    if (key == "path") {
      if (!value.empty() && value[0] == '/') path = value;
    } else if (key == "domain") {
      std::string d = Lower(value);
      while (!d.empty() && d.front() == '.') d.erase(0, 1);
      if (d.empty()) continue;
      bool belongs = host == d || (host.size() > d.size() && host.ends_with(d) &&
                                   host[host.size() - d.size() - 1] == '.');
      if (!belongs) return 0;
      domain = d;
      tailmatch = true;
    } else if (key == "expires" && !haveMaxAge) {
      time_t t = curl_getdate(value.c_str(), nullptr);
      if (t != -1) expires = t <= std::time(nullptr) ? kLongExpired : static_cast<long long>(t);
    } else if (key == "max-age") {
      char* end = nullptr;
      long long secs = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') continue;
      haveMaxAge = true;
      // The age is the sender's number: a huge one means "far away", never a wrap.
      const long long now = static_cast<long long>(std::time(nullptr));
      expires = secs <= 0 ? kLongExpired : secs > kFarFuture - now ? kFarFuture : now + secs;
    } else if (key == "secure") {
      secure = true;
    } else if (key == "httponly") {
      httpOnly = true;
    }
  }

  // One line of the cookie-file format: domain, subdomains, path, secure, expiry,
  // name, value, separated by tabs (the text was checked to hold none).
  std::string line = (httpOnly ? std::string(kHttpOnlyMark) : std::string()) +
                     (tailmatch ? "." + domain : domain) + "\t" + (tailmatch ? "TRUE" : "FALSE") + "\t" + path +
                     "\t" + (secure ? "TRUE" : "FALSE") + "\t" + std::to_string(expires) + "\t" +
                     std::string(cookieName) + "\t" + std::string(cookieValue);

  CURLSH* share = ProcessCookieShare();
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!share || !easy) return 0;
  if (curl_easy_setopt(easy.get(), CURLOPT_SHARE, share) != CURLE_OK) return 0;
  if (curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK) return 0;
  // The list takes any line without a word and drops what its own rules refuse (a
  // "__Host-" or "__Secure-" cookie that is not secure, ...): only the list tells.
  return InCookieList(easy.get(), line, expires == kLongExpired) ? 1 : 0;
}
