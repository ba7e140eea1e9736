// Proxy addresses as users write them: in a setting and in the usual
// environment variables (http_proxy, https_proxy, all_proxy and no_proxy).
//
// A proxy address is "scheme://[user[:password]@]host[:port][/]": scheme
// http (the one taken when none is written), https, socks5 or socks5h;
// user and password percent-escaped where they hold ":", "@" or "%" (a raw
// "@" in the password is read too: the last "@" ends the credentials); a
// host name, an IPv4 address or an IPv6 address in brackets; the port of
// the scheme (80, 443, 1080) when none is written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_transport.h"

namespace pelorin {

// Reads text as a proxy address into server (its address as
// "scheme://host:port", the credentials decoded). False, with why set to a
// short English reason, for anything else (an unknown scheme, no host, a
// port that is no number from 1 to 65535, a path).
bool ParseProxyAddress(std::string_view text, platform::ProxyServer& server, std::string& why);

// text with the password of its credentials written as "***", for display:
// "http://me:***@proxy.example:3128"; text without a password as it is.
std::string MaskedProxyAddress(std::string_view text);

// Which proxy requests take by the environment's variables, as curl reads
// them: http_proxy (in small letters only: a CGI program's HTTP_PROXY is a
// request header), https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY for
// a scheme without one of its own, no_proxy or NO_PROXY as the bypass; an
// empty variable counts as not set.
struct ProxyVariables {
  platform::ProxyChoice choice;
  // The variable each came from ("https_proxy", "ALL_PROXY", ...); empty
  // for none.
  std::string httpName;
  std::string httpsName;
  std::string bypassName;

  bool empty() const { return choice.http.empty() && choice.https.empty(); }
};

// Reads one variable; nullopt when it is not set.
using VariableReader = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy variables get gives. False, with why naming the variable and
// the fault, when one of them holds no proxy address.
bool ReadProxyVariables(const VariableReader& get, ProxyVariables& out, std::string& why);

}  // namespace pelorin
