/*
 * Switches the real, effective and saved group and user ids of a root process.
 */
#include "PrivilegeDrop.h"

#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace quorvel::ipc::test {

bool becomeUser(uid_t uid, Capabilities capabilities)
{
    if (::geteuid() != 0) {
        return false;
    }
    // Has to precede setresuid, because the kernel otherwise clears the capabilities when the uids
    // leave 0.
    if (capabilities == Capabilities::Keep &&
        ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED, 0, 0,
                0) != 0) {
        return false;
    }
    const gid_t gid = static_cast<gid_t>(uid);
    // Groups go first: without root's capabilities, setresgid would be refused.
    return ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 && ::geteuid() == uid;
}

} // namespace quorvel::ipc::test
