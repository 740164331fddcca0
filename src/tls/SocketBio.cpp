/*
 * Lets OpenSSL read and write a socket descriptor without blocking, whatever mode the descriptor
 * is in, and without raising SIGPIPE. A transfer that would block becomes a BIO retry flag, from
 * which SSL_get_error derives want-read or want-write; end of input and hard errors are kept in
 * the BIO's state, where the caller picks them up through socketBioOutcome. The caller resets that
 * outcome before an operation, as nothing here clears it.
 */
#include <networking/detail/io/Transfer.hpp>
#include <networking/detail/tls/SocketBio.hpp>

#include <openssl/bio.h>

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <new>

namespace networking {
namespace detail {
namespace {

// Owned by the BIO and freed in socketDestroy. The descriptor is borrowed: it is not closed here
// and must stay open while the BIO is used.
struct SocketBioState
{
    int fd;
    TransportOutcome outcome;
};

SocketBioState& state(BIO* bio)
{
    return *static_cast<SocketBioState*>(BIO_get_data(bio));
}

// One transfer of the socket, retried on EINTR: its byte count, or -1 with the
// retry flags set (would block) or the error kept (anything else).
template <typename Transfer> int transferOnce(BIO* bio, bool reading, Transfer transfer)
{
    // A retry flag left from an earlier call would make an end of input or a hard error look like
    // a wait.
    BIO_clear_retry_flags(bio);
    auto& bioState = state(bio);
    for (;;) {
        const auto moved = transfer(bioState.fd);
        if (moved > 0) {
            return static_cast<int>(moved);
        }
        if (moved == 0 && reading) {
            bioState.outcome.endOfFile = true;
            return 0;
        }
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0 && wouldBlock(errno)) {
            if (reading) {
                BIO_set_retry_read(bio);
            } else {
                BIO_set_retry_write(bio);
            }
            return -1;
        }
        // A send that returns 0 sets no errno, so EIO stands in for it.
        bioState.outcome.errorNumber = moved < 0 ? errno : EIO;
        return -1;
    }
}

int socketWrite(BIO* bio, const char* data, int size)
{
    return transferOnce(bio, false, [&](int fd) {
        return ::send(fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

int socketRead(BIO* bio, char* data, int size)
{
    return transferOnce(bio, true, [&](int fd) {
        return ::recv(fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    });
}

long socketControl(BIO* bio, int command, long, void*)
{
    switch (command) {
    // OpenSSL flushes after writing handshake messages and takes a result of 0 or less as not
    // finished.
    case BIO_CTRL_FLUSH:
        return 1; // nothing is buffered here
    case BIO_CTRL_EOF:
        return state(bio).outcome.endOfFile ? 1 : 0;
    default:
        return 0;
    }
}

// The state is attached later, by makeSocketBio; returning 0 here would make BIO_new fail.
int socketCreate(BIO*)
{
    return 1;
}

int socketDestroy(BIO* bio)
{
    delete static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

// Made once per process and never freed: every BIO of it points at it.
const BIO_METHOD* socketMethod()
{
    // Initialised once even when threads race; if the lambda throws, the next call tries again.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "networking socket");
        if (!made || BIO_meth_set_write(made, socketWrite) != 1 || BIO_meth_set_read(made, socketRead) != 1 ||
            BIO_meth_set_ctrl(made, socketControl) != 1 || BIO_meth_set_create(made, socketCreate) != 1 ||
            BIO_meth_set_destroy(made, socketDestroy) != 1) {
            throw std::bad_alloc();
        }
        return made;
    }();
    return method;
}

} // namespace

BIO* makeSocketBio(int fd)
{
    // The unique_ptr frees the state if BIO_new fails; after release, socketDestroy does.
    auto bioState = std::make_unique<SocketBioState>(SocketBioState{fd, {}});
    BIO* bio = BIO_new(socketMethod());
    if (!bio) {
        throw std::bad_alloc();
    }
    BIO_set_data(bio, bioState.release());
    // BIO_read and BIO_write refuse a BIO that is not marked initialised, so this follows once the
    // state is in place.
    BIO_set_init(bio, 1);
    return bio;
}

TransportOutcome& socketBioOutcome(BIO* bio)
{
    return state(bio).outcome;
}

} // namespace detail
} // namespace networking
