#include "http/proxy_address.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace pelorin {
namespace {

struct Scheme {
  const char* name;
  const char* port;
};
constexpr Scheme kSchemes[] = {
    {"http", "80"}, {"https", "443"}, {"socks5", "1080"}, {"socks5h", "1080"}};

// Where the credentials of an address without its scheme end (its "@"),
// or npos: the host holds no "@", so the last one ends them and a password
// with a raw "@" is read whole.
std::size_t CredentialsEnd(std::string_view rest) {
  return rest.rfind('@');
}

}  // namespace

bool ParseProxyAddress(std::string_view text, platform::ProxyServer& server, std::string& why) {
  text = TrimBytes(text, " \t\r\n");
  if (text.empty()) {
    why = "no address";
    return false;
  }
  std::string scheme = "http";
  const std::size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    scheme.clear();
    for (char c : text.substr(0, sep)) scheme += LowerAscii(c);
    text.remove_prefix(sep + 3);
  }
  const Scheme* known = nullptr;
  for (const Scheme& s : kSchemes) {
    if (scheme == s.name) known = &s;
  }
  if (known == nullptr) {
    why = "the scheme \"" + scheme + "\" is not http, https, socks5 or socks5h";
    return false;
  }
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string user;
  std::string password;
  if (const std::size_t at = CredentialsEnd(text); at != std::string_view::npos) {
    const std::string_view credentials = text.substr(0, at);
    const std::size_t colon = credentials.find(':');
    user = DecodePercentEscapes(credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      password = DecodePercentEscapes(credentials.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  if (text.find_first_of("/?#@ \t") != std::string_view::npos) {
    why = "a proxy address has no path";
    return false;
  }
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      why = "the IPv6 address has no \"]\"";
      return false;
    }
    host = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        why = "text after the IPv6 address";
        return false;
      }
      port = after.substr(1);
      if (port.empty()) port = "-";
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) port = "-";
  }
  if (host.empty() || host == "[]" ||
      (host.find(':') != std::string_view::npos && host[0] != '[')) {
    why = "no host";
    return false;
  }
  if (!port.empty()) {
    long value = 0;
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (digits) {
      for (char c : port) value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
      why = "the port \"" + std::string(port == "-" ? "" : port) + "\" is not from 1 to 65535";
      return false;
    }
  }
  server.address = scheme + "://" + std::string(host) + ":" +
                   (port.empty() ? std::string(known->port) : std::string(port));
  server.user = std::move(user);
  server.password = std::move(password);
  return true;
}

std::string MaskedProxyAddress(std::string_view text) {
  const std::size_t sep = text.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t at = CredentialsEnd(text.substr(start));
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view credentials = text.substr(start, at);
  const std::size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "***" +
         std::string(text.substr(start + at));
}

bool ReadProxyVariables(const VariableReader& get, ProxyVariables& out, std::string& why) {
  out = ProxyVariables{};
  // The first of names that is set and not empty; its value into value.
  const auto first = [&](std::initializer_list<const char*> names, std::string& value) {
    for (const char* name : names) {
      std::optional<std::string> v = get(name);
      if (v && !TrimBytes(*v, " \t").empty()) {
        value = *v;
        return std::string(name);
      }
    }
    return std::string();
  };
  std::string all;
  const std::string allName = first({"all_proxy", "ALL_PROXY"}, all);
  const auto read = [&](std::initializer_list<const char*> names, platform::ProxyServer& server,
                        std::string& name) {
    std::string value;
    name = first(names, value);
    if (name.empty() && !allName.empty()) {
      name = allName;
      value = all;
    }
    if (name.empty()) return true;
    if (ParseProxyAddress(value, server, why)) return true;
    why = name + ": " + why + " (\"" + MaskedProxyAddress(value) + "\")";
    return false;
  };
  if (!read({"http_proxy"}, out.choice.http, out.httpName)) return false;
  if (!read({"https_proxy", "HTTPS_PROXY"}, out.choice.https, out.httpsName)) return false;
  out.bypassName = first({"no_proxy", "NO_PROXY"}, out.choice.bypass);
  return true;
}

}  // namespace pelorin
