/*
 * Builds a gateway simulator configuration from the test authority's TLS item and the given login
 * JSON, starts the simulator and points ClientSettings at its loopback port. The other methods
 * send JSON commands to the running simulator and read its replies.
 */
#include "support/login_gateway.h"

#include <cstring>

#include "client/core/settings.h"

namespace testsupport {

LoginGateway::LoginGateway(const std::string& loginJson, const std::string& extraJson,
                           const std::string& tlsItems)
    : ca_({"alice", "bob"}, {"mallory"}) {
  // When the authority could not be made, sim_ stays null, so ok() is false and the methods that
  // use sim_ must not be called.
  if (!ca_.ok()) return;
  // With the defaults this gives "{<tls item>, \"login\": {}}"; extra items follow after a comma.
  std::string config = "{" + ca_.TlsConfigItem(tlsItems) + ", \"login\": " + loginJson;
  if (!extraJson.empty()) config += ", " + extraJson;
  config += "}";
  sim_ = std::make_unique<GatewaySimulator>(config);
  if (!sim_->ready()) return;
  std::strcpy(ClientSettings.host, "127.0.0.1");
  ClientSettings.port = static_cast<uint16_t>(sim_->port());
}

LoginGateway::~LoginGateway() = default;

void LoginGateway::Script(const std::string& path, const std::string& repliesJson) {
  sim_->Command(R"({"cmd": "login_script", "path": ")" + path + R"(", "replies": )" + repliesJson + "}");
}

bool LoginGateway::ForgetScriptsAndRequests() {
  return sim_->Command(R"({"cmd": "login_unscript"})") && sim_->DropEvents();
}

std::string LoginGateway::NextRequestBody(const std::string& path) {
  Json request = sim_->WaitRequest(path);
  return request ? FromHex(JsonText(request.get(), "body_hex")) : std::string("<no request>");
}

std::vector<std::string> LoginGateway::Sessions() {
  std::vector<std::string> ids;
  Json reply = sim_->Command(R"({"cmd": "login_sessions"})");
  const cJSON* sessions = reply ? cJSON_GetObjectItemCaseSensitive(reply.get(), "sessions") : nullptr;
  const cJSON* item = nullptr;
  // item->string is the key of each member, so the ids are the keys of the sessions object; a
  // missing reply gives an empty list.
  cJSON_ArrayForEach(item, sessions) ids.push_back(item->string);
  return ids;
}

}  // namespace testsupport
