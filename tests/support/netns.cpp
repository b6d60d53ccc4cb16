/*
 * Moves the process into a new network namespace, raises lo through an ioctl and adds addresses to
 * it over rtnetlink. The helpers report through a string: empty means success, and other text is
 * the reason, which stops the sequence. The namespace has to come first, because a socket belongs
 * to the namespace it was opened in and each later step opens its own. A failed step does not undo
 * the earlier ones.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "unique_fd.h"

namespace test_support {
namespace {

// Reads errno, so it belongs straight after the failing call.
std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

std::string write_proc_file(const char *path, const std::string &text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return errno_text(std::string("open ") + path);
    // The kernel expects an id map in a single write, so a short count is a failure and is not
    // continued.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return errno_text(std::string("write ") + path);
    return "";
}

// Enters a user namespace in which the caller is root, together with a new
// network namespace owned by it.
std::string unshare_as_user() {
    // The ids are read before unshare, since inside the new user namespace they show as the
    // overflow id until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWUSER|CLONE_NEWNET)");
    // setgroups must be denied before an unprivileged gid_map is accepted.
    std::string reason = write_proc_file("/proc/self/setgroups", "deny");
    // The fields are the id inside, the id outside and the length of the range: for uid 1000, "0
    // 1000 1" makes that user root inside and maps no one else.
    if (reason.empty()) reason = write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    if (reason.empty()) reason = write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return reason;
}

std::string unshare_network() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) == 0) return "";
        // Turned into text now, because the second attempt can overwrite errno; if both fail, the
        // caller sees both reasons.
        const std::string as_root = errno_text("unshare(CLONE_NEWNET)");
        const std::string as_user = unshare_as_user();
        return as_user.empty() ? "" : as_root + "; " + as_user;
    }
    return unshare_as_user();
}

std::string bring_loopback_up() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return errno_text("socket(AF_INET)");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return errno_text("SIOCGIFFLAGS lo");
    // The flags just read are written back with IFF_UP added, so the others keep their values.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return errno_text("SIOCSIFFLAGS lo up");
    return "";
}

// Writes one attribute at the aligned end of the message and grows nlmsg_len to cover it. An IPv4
// address takes 4 header bytes plus 4 data bytes, so the two attributes added below take the
// length from 24 to 32 and then 40, well within capacity.
void append_attribute(nlmsghdr &header, std::size_t capacity, unsigned short type, const void *data, std::size_t size) {
    auto *attribute = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&header) + NLMSG_ALIGN(header.nlmsg_len));
    const std::size_t length = RTA_LENGTH(size);
    if (NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(length) > capacity) return;  // cannot happen for IPv4
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(length);
    std::memcpy(RTA_DATA(attribute), data, size);
    header.nlmsg_len = static_cast<unsigned>(NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(length));
}

// `ip addr add ADDRESS/32 dev lo`, spoken over rtnetlink.
std::string add_loopback_address(const std::string &address) {
    in_addr ipv4{};
    if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) return "not an IPv4 address: " + address;
    const unsigned loopback_index = ::if_nametoindex("lo");
    if (loopback_index == 0) return errno_text("if_nametoindex lo");

    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return errno_text("socket(AF_NETLINK)");

    struct {
        nlmsghdr header;
        ifaddrmsg body;
        char attributes[64];
    } message{};
    message.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    message.header.nlmsg_type = RTM_NEWADDR;
    // NLM_F_ACK asks for a reply on success too, so the recv below has something to wait for.
    // NLM_F_EXCL makes an address that is already present an error, such as one listed twice.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    message.header.nlmsg_seq = 1;
    message.body.ifa_family = AF_INET;
    message.body.ifa_prefixlen = 32;
    message.body.ifa_scope = RT_SCOPE_UNIVERSE;
    message.body.ifa_index = loopback_index;
    append_attribute(message.header, sizeof message, IFA_LOCAL, &ipv4, sizeof ipv4);
    append_attribute(message.header, sizeof message, IFA_ADDRESS, &ipv4, sizeof ipv4);

    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) < 0)
        return errno_text("netlink RTM_NEWADDR " + address);

    alignas(nlmsghdr) char reply[512];
    const ssize_t received = ::recv(fd.get(), reply, sizeof reply, 0);
    if (received < 0) return errno_text("netlink reply for " + address);
    auto *reply_header = reinterpret_cast<nlmsghdr *>(reply);
    // An acknowledgement also arrives as NLMSG_ERROR, with error 0, so this type is the expected
    // one.
    if (!NLMSG_OK(reply_header, static_cast<unsigned>(received)) || reply_header->nlmsg_type != NLMSG_ERROR)
        return "unexpected netlink reply while adding " + address;
    const auto *status = static_cast<const nlmsgerr *>(NLMSG_DATA(reply_header));
    if (status->error != 0) {
        // The kernel sends a negated errno value, for example -EEXIST; the sign is flipped so that
        // errno_text can describe it.
        errno = -status->error;
        return errno_text("add " + address + "/32 to lo");
    }
    return "";
}

}  // namespace

std::string enter_private_network_namespace(const std::vector<std::string> &loopback_addresses) {
    std::string reason = unshare_network();
    if (!reason.empty()) return "cannot make a private network namespace (" + reason + ")";
    reason = bring_loopback_up();
    for (const std::string &address : loopback_addresses) {
        // Tested before each address, so a failure to raise lo skips them all and the first reason
        // is the one reported.
        if (!reason.empty()) break;
        reason = add_loopback_address(address);
    }
    if (!reason.empty()) return "private network namespace made but not set up (" + reason + ")";
    return "";
}

const std::string &private_network_namespace(const std::vector<std::string> &loopback_addresses) {
    // The static is initialised once, so a failed move is remembered as well and not tried again.
    static const std::string reason = enter_private_network_namespace(loopback_addresses);
    return reason;
}

}  // namespace test_support
