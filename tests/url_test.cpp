// URLs as the program shows and checks them.
#include "url.hpp"

#include <gtest/gtest.h>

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

}  // namespace
