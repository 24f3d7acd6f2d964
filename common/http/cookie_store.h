#pragma once
// The process-wide cookie store. Every HTTP client object of the process sends the
// cookies that match its URL and stores the ones its replies set, whatever thread it
// runs on; callers also put cookies there themselves, for a URL.
//
// Unlike the store this stands in for, cookies live only as long as the process: the
// callers that rely on a cookie (the session cookie of a login) set it again in each run.
#include <curl/curl.h>

#include <string_view>

// Sets a cookie for a URL. data is the cookie text, "name=value" followed by attributes
// ("; path=/;expires=Thu, 01-Jan-2100 00:00:01 GMT", "domain=", "max-age=", "secure");
// with a name, data is the value part only. A cookie whose expiry lies in the past
// deletes the stored cookie of that name, domain and path. The path defaults to the
// URL path's folder. Returns 1 when the cookie list holds the cookie afterwards (an
// expired one: when none of its name, domain and path is left), 0 for a URL that is not
// HTTP or HTTPS or whose host or path decodes to a control character, a cookie without
// a name, a domain the URL's host does not belong to, text that holds control
// characters, or a cookie the list refuses (a "__Secure-" or "__Host-" cookie that is
// not secure, a "__Host-" one with a domain or another path than "/").
int InternetSetCookie(std::string_view url, const char* name, std::string_view data);

// The shared libcurl cookie handle; every request attaches to it. Also makes sure
// libcurl is initialised before the first handle is made.
CURLSH* ProcessCookieShare();
