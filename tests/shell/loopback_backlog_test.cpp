// The loopback host listens with the system's backlog, not the 5 built into the HTTP library: many
// page clients connecting at once all wait in the queue instead of being dropped and tried again a
// second later.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "fixture_page_assets.h"
#include "shell/context.h"
#include "shell/dialogs.h"
#include "shell/loopback_host.h"

namespace {

using namespace nvs::shell;

// The backlog of the TCP socket listening on 127.0.0.1:`port`, as the kernel's socket diagnostics
// tell it (what `ss -lt` shows as Send-Q); none when they cannot be asked.
std::optional<unsigned> listen_backlog(int port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  std::optional<unsigned> found;
  if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char buffer[32768];
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(socket->id.idiag_sport) == port && socket->id.idiag_src[0] == htonl(INADDR_LOOPBACK))
          found = socket->idiag_wqueue;
      }
    }
  }
  ::close(fd);
  return found;
}

TEST(LoopbackHost, ListensWithTheSystemBacklog) {
  const GeneratedContext ctx = generated_context(nvs::test::fixture_page_assets()).value();
  HeadlessDialogs dialogs;
  LoopbackHost host(
      ctx, [](InvokeRequest, ReplyFn reply) { reply(InvokeReply::json_text("null")); }, &dialogs);
  const auto port = host.bind(0);
  ASSERT_TRUE(port.ok()) << port.error();
  const auto backlog = listen_backlog(*port);
  if (!backlog) GTEST_SKIP() << "the kernel's socket diagnostics cannot be asked here";
  EXPECT_GE(*backlog, 128u);
}

}  // namespace
