// URLs as the program shows and checks them.
#include "url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

TEST(Scheme, IsTheLeadingSchemeInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://host", "http"},     {"HTTPS://host", "https"}, {"svn+ssh://h", "svn+ssh"},
      {"host:80", "host"},         {"192.168.1.7", ""},       {"1http://host", ""},
      {"://host", ""},             {"http", ""},              {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::scheme(in), want) << in;
}

TEST(Redact, HidesThePasswordWhateverTheFormOfTheUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pw@host:8080/a?b=c", "http://user:***@host:8080/a?b=c"},
      {"http://user:@host", "http://user:***@host"},
      // Written without a scheme, as a service URL may be given.
      {"user:s3cr3t@host", "user:***@host"},
      {"user:s3cr3t@host/path", "user:***@host/path"},
      // Characters left unescaped in the password: the last @ ends it.
      {"https://user:s3/cr3t@host", "https://user:***@host"},
      {"https://user:s3?cr3t@host/x", "https://user:***@host/x"},
      {"https://user:s3#cr3t@host", "https://user:***@host"},
      {"https://user:p@ss:w@host/", "https://user:***@host/"},
      {"user:a://b@host", "user:***@host"},
      // IPv6 hosts.
      {"http://user:pw@[fe80::1]:8080/x", "http://user:***@[fe80::1]:8080/x"},
      {"http://[fe80::1]:8080/a@b", "http://[fe80::1]:8080/a@b"},
      {"http://[::1]/", "http://[::1]/"},
      // A user without a password, and @ that belongs to a path, a query or
      // a fragment: nothing to hide.
      {"http://user@host/x", "http://user@host/x"},
      {"http://host/a@b:c", "http://host/a@b:c"},
      {"http://host?q=u:p@x", "http://host?q=u:p@x"},
      {"http://host#u:p@x", "http://host#u:p@x"},
      {"127.0.0.1:9", "127.0.0.1:9"},
      {"", ""},
      // A port or a password? When in doubt, hidden.
      {"http://host:8080/a@b", "http://host:***@b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::redact(in), want) << in;
}

// Scheme, host and port as the HTTP client reads them, however the URL is
// written; nothing for a URL that the client cannot use.
TEST(Origin, IsSchemeHostAndPortAsTheClientReadsThem) {
  struct Case {
    std::string url;
    std::optional<url::Origin> want;
  };
  const url::Origin x4{.scheme = "http", .host = "192.168.1.9", .port = 80};
  const Case cases[] = {
      {"http://192.168.1.9", x4},
      {"http://192.168.1.9:80", x4},
      {"HTTP://192.168.1.9", x4},
      {"http://user@192.168.1.9", x4},
      {"http://user:pw@192.168.1.9:80/", x4},
      {"http://192.168.1.9/x/y?z=1#f", x4},
      {"http://192.168.1.9:080", x4},
      // An IPv4 address in another form is the same address.
      {"http://0xC0A80109", x4},
      {"http://192.168.265", x4},
      {"https://192.168.1.9", url::Origin{.scheme = "https", .host = "192.168.1.9", .port = 443}},
      {"http://192.168.1.9:8080", url::Origin{.scheme = "http", .host = "192.168.1.9", .port = 8080}},
      {"http://X4.Local", url::Origin{.scheme = "http", .host = "x4.local", .port = 80}},
      {"http://[::1]:81/", url::Origin{.scheme = "http", .host = "[::1]", .port = 81}},
      // What the client cannot use.
      {"192.168.1.9", std::nullopt},
      {"http://[192.168.1.9", std::nullopt},
      {"http://192.168.1.9:99999", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<url::Origin> got = url::origin(c.url);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got && c.want) {
      EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
      EXPECT_EQ(got->host, c.want->host) << c.url;
      EXPECT_EQ(got->port, c.want->port) << c.url;
    }
  }
}

}  // namespace
