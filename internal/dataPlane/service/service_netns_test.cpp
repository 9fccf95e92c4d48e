/*
 * Tests listing and editing of services with real sockets in a network namespace of their own and
 * a database file in a temporary directory. ListWith opens the sockets and calls List inside the
 * namespace, so whatever the host itself listens on stays out of the results. Edits need only the
 * database and run outside it.
 */
#include "internal/dataPlane/service/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"

namespace zerla::service {
namespace {

using ::testing::UnorderedElementsAre;

// Binds to the wildcard address, which is what the zeroed sockaddr_storage holds for both
// families, and also listens when the type is a stream. The caller owns the socket through the
// returned descriptor; once that closes, the socket leaves the listing.
base::UniqueFd Bound(int family, int type, uint16_t port) {
  base::UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  int on = 1;
  // Without this an IPv6 wildcard socket also claims the IPv4 port, and binding port 22 for both
  // families would fail.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << port;
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// On a datagram socket connect sends nothing and only records the peer, so it succeeds with nobody
// listening on the port.
void ConnectToLoopback(int fd, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
}

class ServiceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and keeps the test body from running, so no test meets the null
    // db_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its own namespace";
    auto ns = netns_.AddNamespace("svc");
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    ns_ = *ns;
    auto db = database::Db::Open(tmp_.Path() + "/services.db", {});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
  }

  // The listing of the test's namespace, taken while the sockets `open` makes are alive.
  std::vector<Service> ListWith(const std::function<std::vector<base::UniqueFd>()>& open) {
    std::vector<Service> listed;
    // The sockets live in this lambda so that they close only after List has read them. A failed
    // ASSERT leaves just the lambda; the caller then compares against an empty list.
    auto ran = netns_.Run(ns_, [&] {
      std::vector<base::UniqueFd> sockets = open();
      auto services = List(*db_);
      ASSERT_TRUE(services.has_value()) << services.error().Message();
      listed = *services;
    });
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    return listed;
  }

  base::testing::NetnsFixture netns_;
  base::testing::TempDir tmp_;
  std::string ns_;
  // Declared after tmp_, so the fixture lets go of the database before the directory object is
  // destroyed.
  std::shared_ptr<database::Db> db_;
};

TEST_F(ServiceNetnsTest, ListeningSocketsGiveOneEntryPerPortAndProtocol) {
  auto listed = ListWith([] {
    std::vector<base::UniqueFd> fds;
    fds.push_back(Bound(AF_INET, SOCK_STREAM, 22));
    // Shares port 22 with the IPv4 socket above, and the two must come out as the single entry
    // "22/tcp".
    fds.push_back(Bound(AF_INET6, SOCK_STREAM, 22));
    fds.push_back(Bound(AF_INET, SOCK_STREAM, 8080));
    fds.push_back(Bound(AF_INET6, SOCK_DGRAM, 443));
    // Neither a UDP socket with a peer nor an accepted TCP connection is a service.
    fds.push_back(Bound(AF_INET, SOCK_DGRAM, 5353));
    ConnectToLoopback(fds.back().get(), 9);
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before accept is called and one thread can play both ends.
    ConnectToLoopback(client.get(), 8080);
    fds.push_back(std::move(client));
    // Index 2 is the 8080 listener, the third socket pushed; reordering the pushes above would
    // break this.
    fds.emplace_back(::accept(fds[2].get(), nullptr, nullptr));
    return fds;
  });
  EXPECT_THAT(listed, UnorderedElementsAre(Service{"22/tcp", "ssh", "22", "tcp"},
                                           Service{"8080/tcp", "other", "8080", "tcp"},
                                           Service{"443/udp", "other", "443", "udp"}));
}

TEST_F(ServiceNetnsTest, EditsOverrideDefaultsAndKeepOneRowPerPortAndProtocol) {
  // The first edit creates the table and a row, the second updates that row and replaces "web"
  // with an empty type, and the third inserts another row, which makes two.
  ASSERT_TRUE(Edit(*db_, "first", "web", "8080", "tcp").has_value());
  ASSERT_TRUE(Edit(*db_, "admin", "", "8080", "tcp").has_value());
  ASSERT_TRUE(Edit(*db_, "sshd", "", "22", "tcp").has_value());
  EXPECT_EQ(db_->Count<ServicesDB>().value(), 2);
  auto listed = ListWith([] {
    std::vector<base::UniqueFd> fds;
    fds.push_back(Bound(AF_INET, SOCK_STREAM, 22));
    fds.push_back(Bound(AF_INET, SOCK_STREAM, 8080));
    return fds;
  });
  // An empty stored type keeps the default one.
  EXPECT_THAT(listed, UnorderedElementsAre(Service{"sshd", "ssh", "22", "tcp"},
                                           Service{"admin", "other", "8080", "tcp"}));
}

TEST_F(ServiceNetnsTest, AFailedInsertIsReturned) {
  ASSERT_TRUE(db_->AutoMigrate<ServicesDB>().has_value());
  // SQLite refuses writes from here on. The table was made beforehand so that Count has something
  // to read at the end.
  ASSERT_TRUE(db_->Exec("PRAGMA query_only = 1").has_value());
  EXPECT_FALSE(Edit(*db_, "sshd", "ssh", "22", "tcp").has_value());
  ASSERT_TRUE(db_->Exec("PRAGMA query_only = 0").has_value());
  EXPECT_EQ(db_->Count<ServicesDB>().value(), 0);
}

}  // namespace
}  // namespace zerla::service
