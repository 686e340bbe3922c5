/*
 * http_socket_classes.cpp - plain and TLS sockets on the object model, the
 * CONNECT tunnel and the HTTP header readers.
 */
#include "http_socket_classes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zv_log.h"
#include "zv_platform.h"
#include "zv_sock.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "zv_uac_memory_heap.h"

namespace {

/* Destructors (word 2 of the tables); see object_destroy. */
void _socket_destructor(void *self, int free_flag);
void _socket_TCP_destructor(void *self, int free_flag);
void _socket_SSL_destructor(void *self, int free_flag);

// Marks a slot to be taken from the parent class. The marker is not a callable function: it has to
// be replaced by VFTBL_combine, which the child constructors below run, before a method is called
// through the table.
template <typename F> F inherit_slot() {
    return reinterpret_cast<F>(VFTBL_INHERIT);
}

void socket_child_constructor();
void socket_TCP_child_constructor();
void socket_SSL_child_constructor();

} // namespace

// The common base has no transport, so its read, write, lead-in, linger, shutdown, select and
// handshake slots are null. A derived class supplies those it supports. The entries are positional
// and must keep the order of the struct's fields.
object_socket_vftbl_t object_socket_vftbl = {
    {OBJECT_CLASS_SOCKET, nullptr, _socket_destructor, socket_child_constructor},
    nullptr,
    nullptr,
    object_socket_set_max_bandwidth,
    object_socket_remote_address,
    object_socket_local_address,
    nullptr,
    nullptr,
    nullptr,
    object_socket_set_traffic_callback,
    nullptr,
    nullptr,
};

// Plain TCP brings the transport methods and takes bandwidth, address and callback handling from
// the base. Its handshake slot stays null, so code that holds a socket of unknown class must test
// that slot before calling it.
object_socket_vftbl_t object_socket_TCP_vftbl = {
    {OBJECT_CLASS_SOCKET_TCP, nullptr, _socket_TCP_destructor, socket_TCP_child_constructor},
    object_socket_TCP_read,
    object_socket_TCP_write,
    inherit_slot<uint64_t *(*)(object_socket_t *, uint64_t)>(),
    inherit_slot<const char *(*)(object_socket_t *)>(),
    inherit_slot<const char *(*)(object_socket_t *)>(),
    object_socket_TCP_get_lead_in,
    object_socket_TCP_set_linger,
    object_socket_TCP_shutdown,
    inherit_slot<void (*)(object_socket_t *, object_socket_traffic_callback_t *, void *)>(),
    object_socket_TCP_select,
    nullptr,
};

// TLS replaces what depends on the session. Linger and select act on the descriptor alone, so they
// come from the TCP class.
object_socket_vftbl_t object_socket_SSL_vftbl = {
    {OBJECT_CLASS_SOCKET_SSL, nullptr, _socket_SSL_destructor, socket_SSL_child_constructor},
    object_socket_SSL_read,
    object_socket_SSL_write,
    inherit_slot<uint64_t *(*)(object_socket_t *, uint64_t)>(),
    inherit_slot<const char *(*)(object_socket_t *)>(),
    inherit_slot<const char *(*)(object_socket_t *)>(),
    object_socket_SSL_get_lead_in,
    inherit_slot<int (*)(object_socket_t *, int)>(),
    object_socket_SSL_shutdown,
    inherit_slot<void (*)(object_socket_t *, object_socket_traffic_callback_t *, void *)>(),
    inherit_slot<int (*)(object_socket_t *, int, int)>(),
    object_socket_SSL_handshake,
};

namespace {

// Child constructors run under the object model's completion lock, so a
// parent table is completed by calling its constructor directly (going
// through object_prepare_class again would take the same lock twice).
void complete_parent(object_socket_vftbl_t *parent) {
    object_child_constructor_t ctor =
        __atomic_load_n(&parent->base.child_constructor, __ATOMIC_ACQUIRE);
    // A null pointer or VFTBL_child_constructor_NULL means that the parent has no constructor to
    // run.
    if (ctor && ctor != &VFTBL_child_constructor_NULL)
        ctor();
}

void socket_child_constructor() {
    VFTBL_combine(&object_base_vftbl, &object_socket_vftbl.base, 0);
}

void socket_TCP_child_constructor() {
    // The base table has to be complete before it is combined into this one. Otherwise a slot
    // inherited here could copy an entry that is itself not filled yet.
    complete_parent(&object_socket_vftbl);
    VFTBL_combine(&object_socket_vftbl.base, &object_socket_TCP_vftbl.base, 10);
}

void socket_SSL_child_constructor() {
    // Completing the TCP table completes the base table in turn, so the whole chain is filled from
    // the top down, whichever class is used first.
    complete_parent(&object_socket_TCP_vftbl);
    VFTBL_combine(&object_socket_TCP_vftbl.base, &object_socket_SSL_vftbl.base, 10);
}

object_socket_vftbl_t *table_of(object_socket_t *self) {
    return reinterpret_cast<object_socket_vftbl_t *>(self->vftbl);
}

void set_class(object_socket_t *self, object_socket_vftbl_t *table) {
    // The table is prepared before the object points at it, so no call can go through an unfilled
    // slot. The function also turns a connected TCP object into a TLS one: only the table pointer
    // changes, while descriptor, addresses and flags stay.
    object_prepare_class(&table->base);
    self->vftbl = &table->base;
}

// Linux has no per-socket switch against SIGPIPE, and OpenSSL writes with
// write(2): a peer that went away would kill the process. The guard blocks
// SIGPIPE on this thread for the duration of a TLS call and swallows one
// that the call raised.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pending;
        sigemptyset(&pending);
        // Remembers whether a SIGPIPE was already waiting. Such a signal was not raised by the
        // guarded call, and the destructor must leave it pending.
        pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &block, &saved_) == 0;
    }
    ~SigpipeGuard() {
        // If blocking failed, |saved_| holds no usable mask, so nothing may be restored from it.
        if (!blocked_)
            return;
        // The guarded call's errno is kept across the cleanup, because callers look at the TLS
        // result after the guard has gone out of scope.
        int saved_errno = errno;
        if (!pending_before_) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, SIGPIPE);
                struct timespec zero = {0, 0};
                // The zero timeout makes this a poll that takes the pending signal without
                // sleeping. Only an interrupted call is repeated.
                while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        // The mask comes back last. Unblocking while the signal was still pending would deliver
        // it, and its default action ends the process.
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        errno = saved_errno;
    }
    // A copy would restore the mask a second time, perhaps after other code had changed it.
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t saved_;
    bool pending_before_ = false;
    bool blocked_ = false;
};

// Waits until |fd| is readable or writable. A negative |seconds| waits
// without limit. 0 when ready, ETIMEDOUT, or the wait's error.
int wait_ready(int fd, int for_write, int seconds) {
    zv_select_set_t set;
    zv_select_fd_zero(&set);
    int r = zv_select_fd_set(fd, &set);
    if (r != 0)
        return r;
    // Zero |seconds| looks once and returns. For a negative value |tv| is filled but not passed,
    // since a null timeout is what makes the wait unlimited.
    struct timeval tv = {seconds, 0};
    int count = 0;
    r = for_write ? zv_select(nullptr, &set, nullptr, seconds < 0 ? nullptr : &tv, &count)
                  : zv_select(&set, nullptr, nullptr, seconds < 0 ? nullptr : &tv, &count);
    if (r != 0)
        return r;
    // A wait that ends without error but with no ready descriptor has run out of time.
    return count > 0 ? 0 : ETIMEDOUT;
}

// Reports a finished transfer with the bytes really moved, which may be fewer than were asked for.
// The destructor uses the same path for its last notice, with null data and length 0, so a
// callback must look at |direction| before it touches |data|.
void notify_traffic(object_socket_t *self, int direction, const void *data, size_t length) {
    if (self->traffic_callback && self->traffic_callback->callback)
        self->traffic_callback->callback(self->context, direction, data, length,
                                         self->traffic_callback);
}

void replace_text(char **field, const char *text, const char *note) {
    // The field owns its text. |text| must not point into the old value, which is freed before the
    // copy is made. If the copy fails the field is null, which costs a log detail and does not
    // fail the connection.
    free(*field);
    *field = text ? ZV_UAC_STRDUP(text, note) : nullptr;
}

// Fills the local address from getsockname: numeric address, and ":port"
// when |with_port|.
void fill_local_address(object_socket_t *self, bool with_port) {
    zv_sock_addr_t addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    // A failure here or in the conversion below leaves the field as it was: the local address is
    // informative, and no connection is given up for it.
    if (getsockname(self->fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        zv_dbg("getsockname on socket %d failed: %d", self->fd, errno);
        return;
    }
    char text[96];
    if (zv_sock_get_ipaddrstr(&addr, text, sizeof(text)) != 0)
        return;
    if (with_port) {
        // |pos| starts at the end of the address, so the port is appended to it. The 96 bytes hold
        // a numeric address of either family with ":65535" behind it.
        size_t pos = strlen(text);
        zv_str_printf_to(text, sizeof(text), &pos, ":%u", (unsigned)zv_sock_get_port(&addr));
    }
    replace_text(&self->local_address, text,
                 "TCP Local address.  Will not be available for logging");
}

// Builds a TCP object over |fd|; |callers| marks the descriptor as the
// caller's. |*allocated| tells whether the storage was allocated here.
object_socket_t *init_tcp(object_socket_t *object, void *context, int fd, uint64_t *bandwidth,
                          char *errbuf, bool callers, bool *allocated) {
    *allocated = false;
    // This is tested before |object| is written to, so a refused call leaves the caller's storage
    // as it was.
    if (fd < 0) {
        sprintf_socket_error_string(errbuf, nullptr,
                                    "Invalid TCP socket passed to create_object_socket_TCP");
        return nullptr;
    }
    if (!object) {
        object = static_cast<object_socket_t *>(
            ZV_UAC_CALLOC(sizeof(object_socket_t), "TCP socket object"));
        if (!object)
            return nullptr;
        *allocated = true;
    }
    // Storage from the caller is not cleared here. Flags, timeout, end flag and address pointers
    // are used as found, so a new object must arrive zeroed, as the allocation above delivers it.
    set_class(object, &object_socket_TCP_vftbl);
    object->context = context;
    object->bandwidth = bandwidth;
    object->fd = fd;
    // Without this flag the object owns |fd| from now on, and its destructor shuts the descriptor
    // down and closes it.
    if (callers)
        object->flags |= ZV_SOCKET_FLAG_CALLERS;
    if (!object->local_address)
        fill_local_address(object, false);
    return object;
}

void destroy_socket(object_socket_t *sock, bool free_storage) {
    // Going through the table runs the destructor of the object's current class, so a TLS socket
    // ends its session before the descriptor is closed. With |free_storage| false the object is
    // torn down but its memory stays with whoever supplied it.
    if (sock && sock->vftbl && sock->vftbl->destructor)
        sock->vftbl->destructor(sock, free_storage ? 1 : 0);
}

const char *handshake_error_name(int code, char *buf, size_t size) {
    switch (code) {
    case SSL_ERROR_SSL:
        return "in SSL";
    case SSL_ERROR_WANT_READ:
        return "reading from socket";
    case SSL_ERROR_WANT_WRITE:
        return "writing to socket";
    case SSL_ERROR_WANT_X509_LOOKUP:
        return "doing X509 lookup";
    case SSL_ERROR_SYSCALL:
        return "in system call";
    default:
        // Codes without a name are shown as a number: SSL_ERROR_ZERO_RETURN gives "#6". The result
        // then points into |buf|, which must live as long as the name is used.
        size_t pos = 0;
        zv_str_printf_to(buf, size, &pos, "#%d", code);
        return buf;
    }
}

// True for an address of either family. Callers use it to keep addresses out of the server name
// and to choose the kind of certificate match.
bool is_ip_literal(const char *host) {
    int is_ipv6 = 0;
    return zv_sock_ip6_or_ip4(host, &is_ipv6) == 0;
}

// The handshake of slot 14; |sni_host| (may be NULL) is sent as the server
// name of a client handshake.
int run_handshake(object_socket_t *self, SSL_CTX *ctx, int server, char *errbuf,
                  const char *sni_host) {
    // There is one counter for each kind of failure, kept across calls and shared by all sockets.
    // sprintf_socket_error_string uses them to thin out repeated log lines.
    static unsigned int s_new_counter = 0;
    static unsigned int s_error_counter = 0;
    static unsigned int s_failed_counter = 0;
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        sprintf_socket_error_string(errbuf, &s_new_counter,
                                    "SSL Handshake: SSL_new failed with context %u", ctx ? 1u : 0u);
        // OpenSSL keeps its errors in a queue per thread. Entries left behind would be picked up
        // by the next TLS call on this thread that fails.
        ERR_clear_error();
        return 0;
    }
    // An earlier session is freed only when the object owns it. The new session always belongs to
    // the object, so the flag is cleared below. The same flag covers the descriptor, which the
    // destructor will therefore close as well.
    if (self->ssl && !(self->flags & ZV_SOCKET_FLAG_CALLERS))
        SSL_free(self->ssl);
    self->ssl = nullptr;
    self->flags &= ~ZV_SOCKET_FLAG_CALLERS;
    const char *side = server ? "accept" : "connect";
    int r = 0;
    // If the descriptor cannot be attached, |r| stays 0 and the failure branch below reports it
    // like a failed handshake.
    if (SSL_set_fd(ssl, self->fd) == 1) {
        // The server name extension carries host names only, so an address literal is not sent. A
        // server side has no name to send.
        if (!server && sni_host && *sni_host && !is_ip_literal(sni_host))
            SSL_set_tlsext_host_name(ssl, sni_host);
        SigpipeGuard guard;
        r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    }
    if (r != 1) {
        char name_buf[16];
        // SSL_get_error looks at the error queue, so it has to run before the loop below empties
        // that queue.
        const char *name = handshake_error_name(SSL_get_error(ssl, r), name_buf, sizeof(name_buf));
        unsigned long code;
        bool any = false;
        while ((code = ERR_get_error()) != 0) {
            char text[256];
            ERR_error_string_n(code, text, sizeof(text));
            // Each report is written from the start of |errbuf|, so the caller finds the last
            // queued error there, while every one of them goes to the log functions.
            sprintf_socket_error_string(errbuf, &s_error_counter,
                                        "SSL Handshake: Error %s:  (%s) %s", name, side, text);
            any = true;
        }
        // The queue can be empty, for instance when the peer simply drops the connection. This
        // report makes sure that |errbuf| is still filled.
        if (!any)
            sprintf_socket_error_string(errbuf, &s_failed_counter,
                                        "SSL Handshake: Error %s.  %s failed", name, side);
        SSL_free(ssl);
        return 0;
    }
    // The session is stored only once it is established. After a failure |ssl| is null, so the
    // destructor does not attempt a TLS shutdown on a dead handshake.
    self->ssl = ssl;
    return 1;
}

// Checks the peer certificate of a finished client handshake against |host|.
bool peer_matches_host(object_socket_t *sock, const char *host, uint32_t verify, char *errbuf) {
    // This call takes a reference of its own, released by X509_free below. The certificate can be
    // absent even after a successful handshake, when the context does not demand one, and that
    // counts as a mismatch.
    X509 *cert = SSL_get1_peer_certificate(sock->ssl);
    if (!cert) {
        sprintf_socket_error_string(errbuf, nullptr,
                                    "Unable to get peer certificate for verification");
        return false;
    }
    unsigned int flags = 0;
    // Wildcard names in a certificate are accepted only when the caller asks for them.
    if (!(verify & ZV_SSL_VERIFY_WILDCARDS))
        flags |= X509_CHECK_FLAG_NO_WILDCARDS;
    if (verify & ZV_SSL_VERIFY_ALWAYS_SUBJECT)
        flags |= X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT;
    // An address literal can only match an address entry of the certificate.
    int r = is_ip_literal(host) ? X509_check_ip_asc(cert, host, flags)
                                : X509_check_host(cert, host, strlen(host), flags, nullptr);
    X509_free(cert);
    // The checks return 1 for a match, 0 for a mismatch and a negative value for an internal
    // error. Everything but a match is refused.
    if (r <= 0) {
        sprintf_socket_error_string(
            errbuf, nullptr, "Peer certificate verification failed.  Cert doesn't match host?");
        return false;
    }
    return true;
}

// Used on the target host, which is copied into the CONNECT line and the Host field. A line break
// in it would start a header line of its own.
bool has_cr_or_lf(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

// Extra header text must be whole "\r\n"-ended lines with nothing that ends
// the header early or starts a line of its own. A missing final "\r\n" is
// added (the buffer has |size| bytes).
bool normalise_extra_header(char *text, size_t size) {
    size_t len = strlen(text);
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\r') {
            if (i + 1 >= len || text[i + 1] != '\n')
                return false;
            // A "\r\n" at the very start, or straight after another one, is an empty line.
            if (i == 0 || text[i - 1] == '\n')
                return false; // an empty line would end the request header
            // Steps over the '\n' of a proper pair, so the branch below meets only line feeds that
            // stand alone.
            ++i;
        } else if (text[i] == '\n') {
            return false; // a bare LF
        }
    }
    if (len > 0 && (len < 2 || text[len - 2] != '\r' || text[len - 1] != '\n')) {
        // Two characters and the terminator are added. "A: b" has length 4, becomes six characters
        // and needs 7 bytes. Empty text is valid and stays empty, and text that is already
        // complete is unchanged, so repeated calls are harmless.
        if (len + 3 > size)
            return false;
        text[len] = '\r';
        text[len + 1] = '\n';
        text[len + 2] = '\0';
    }
    return true;
}

int write_all(object_socket_t *sock, const char *data, size_t length) {
    // The write method may take only part of the data, so the loop continues behind what was
    // accepted. After an error the peer may already hold some of the bytes, and a retry needs a
    // new connection.
    while (length > 0) {
        size_t done = 0;
        int r = table_of(sock)->write(sock, data, length, &done);
        if (r != 0)
            return r;
        data += done;
        length -= done;
    }
    return 0;
}

} // namespace

/* ---- Methods ---------------------------------------------------------- */

int object_socket_TCP_read(object_socket_t *self, void *buf, size_t size, size_t *count) {
    ZV_ASSERT_ARG(self && buf && count);
    if (!self || !buf || !count)
        return EINVAL;
    *count = 0;
    // Once a read has failed or met the end of the stream, later reads are refused without
    // touching the descriptor.
    if (self->end_flag)
        return EINVAL;
    // A zero-length recv returns 0, which would be mistaken below for a peer that has closed.
    if (size == 0)
        return 0;
    // Without a positive timeout the recv blocks for as long as the socket does. Running out of
    // time here leaves |end_flag| clear, so the caller may read again.
    if (self->timeout > 0) {
        int r = wait_ready(self->fd, 0, self->timeout);
        if (r != 0)
            return r;
    }
    ssize_t n;
    do {
        n = recv(self->fd, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        self->end_flag = 1;
        return err;
    }
    // The peer has closed its side. The code is the same as for a timeout; the difference is that
    // |end_flag| is now set.
    if (n == 0) {
        self->end_flag = 1;
        return ETIMEDOUT;
    }
    notify_traffic(self, ZV_SOCKET_TRAFFIC_RECEIVED, buf, (size_t)n);
    *count = (size_t)n;
    return 0;
}

// Sends once and may accept only part of |data|, so callers that need all of it loop over
// |*count|. |end_flag| is not consulted, because a peer that has finished sending can still
// receive.
int object_socket_TCP_write(object_socket_t *self, const void *data, size_t length, size_t *count) {
    ZV_ASSERT_ARG(self && data && count);
    if (!self || !data || !count)
        return EINVAL;
    *count = 0;
    if (length == 0)
        return 0;
    if (self->timeout > 0) {
        int r = wait_ready(self->fd, 1, self->timeout);
        if (r != 0)
            return r;
    }
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a vanished peer gives EPIPE instead of a signal, so this path needs no
        // SigpipeGuard.
        n = send(self->fd, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    if (n == 0)
        return ETIMEDOUT;
    notify_traffic(self, ZV_SOCKET_TRAFFIC_SENT, data, (size_t)n);
    *count = (size_t)n;
    return 0;
}

int object_socket_SSL_read(object_socket_t *self, void *buf, size_t size, size_t *count) {
    ZV_ASSERT_ARG(self && buf && count);
    if (!self || !buf || !count)
        return EINVAL;
    *count = 0;
    if (self->end_flag || !self->ssl)
        return EINVAL;
    if (size == 0)
        return 0;
    // OpenSSL may already hold decrypted bytes from an earlier record. The descriptor need not
    // become readable again for those, so waiting on it could time out with data at hand.
    if (self->timeout > 0 && SSL_pending(self->ssl) <= 0) {
        int r = wait_ready(self->fd, 0, self->timeout);
        if (r != 0)
            return r;
    }
    // SSL_read takes an int. A larger request is cut to INT_MAX, and the caller sees the smaller
    // count.
    int want = size > (size_t)INT_MAX ? INT_MAX : (int)size;
    int n;
    {
        SigpipeGuard guard; // a read may answer a key update
        n = SSL_read(self->ssl, buf, want);
    }
    if (n < 0) {
        self->end_flag = 1;
        // The reason is read for the log before the queue is cleared. The caller gets ENOTCONN
        // whatever the TLS error was, and |end_flag| stops further reads.
        zv_log("SSL read error: %d", SSL_get_error(self->ssl, n));
        ERR_clear_error();
        return ENOTCONN;
    }
    if (n == 0) {
        self->end_flag = 1;
        ERR_clear_error();
        return ETIMEDOUT;
    }
    notify_traffic(self, ZV_SOCKET_TRAFFIC_RECEIVED, buf, (size_t)n);
    *count = (size_t)n;
    return 0;
}

int object_socket_SSL_write(object_socket_t *self, const void *data, size_t length, size_t *count) {
    ZV_ASSERT_ARG(self && data && count);
    if (!self || !data || !count)
        return EINVAL;
    *count = 0;
    if (!self->ssl)
        return EINVAL;
    if (length == 0)
        return 0;
    if (self->timeout > 0) {
        int r = wait_ready(self->fd, 1, self->timeout);
        if (r != 0)
            return r;
    }
    // Cut for the int parameter as in the read method; a caller such as write_all sends the rest
    // in further calls.
    int want = length > (size_t)INT_MAX ? INT_MAX : (int)length;
    int n;
    {
        SigpipeGuard guard;
        n = SSL_write(self->ssl, data, want);
    }
    if (n < 0) {
        zv_log("SSL write error: %d", SSL_get_error(self->ssl, n));
        ERR_clear_error();
        return ENOTCONN;
    }
    if (n == 0) {
        ERR_clear_error();
        return ETIMEDOUT;
    }
    notify_traffic(self, ZV_SOCKET_TRAFFIC_SENT, data, (size_t)n);
    *count = (size_t)n;
    return 0;
}

// The limit lives in a cell supplied at construction, not in the object. Sockets that were given
// the same pointer share one value, and the cell must outlive them. Null is returned when there is
// no cell.
uint64_t *object_socket_set_max_bandwidth(object_socket_t *self, uint64_t value) {
    if (!self || !self->bandwidth)
        return nullptr;
    *self->bandwidth = value;
    return self->bandwidth;
}

// The text belongs to the object: it is valid until the address is replaced or the socket is
// destroyed. It is null when no address was recorded.
const char *object_socket_remote_address(object_socket_t *self) {
    return self ? self->remote_address : nullptr;
}

const char *object_socket_local_address(object_socket_t *self) {
    return self ? self->local_address : nullptr;
}

const char *object_socket_TCP_get_lead_in(object_socket_t *) {
    return k_HTTP_LEAD_IN;
}

const char *object_socket_SSL_get_lead_in(object_socket_t *) {
    return k_HTTPS_LEAD_IN;
}

int object_socket_TCP_set_linger(object_socket_t *self, int seconds) {
    ZV_ASSERT_ARG(self != nullptr);
    if (!self)
        return EINVAL;
    if (zv_dbg_level() > 0)
        zv_dbg("Setting linger on socket %d to %d", self->fd, seconds);
    struct linger lg;
    // Zero |seconds| turns lingering off; other values turn it on.
    lg.l_onoff = seconds != 0;
    lg.l_linger = (uint16_t)seconds;
    if (setsockopt(self->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
        int err = errno;
        zv_err("Setting socket linger returned %d", err);
        return err;
    }
    struct linger back;
    memset(&back, 0, sizeof(back));
    socklen_t len = sizeof(back);
    // Reads the setting back for the debug log only. A failure here does not change the result.
    if (getsockopt(self->fd, SOL_SOCKET, SO_LINGER, &back, &len) == 0 && zv_dbg_level() > 0)
        zv_dbg("Linger on socket %d is %d - %d", self->fd, back.l_onoff, back.l_linger);
    return 0;
}

int object_socket_TCP_shutdown(object_socket_t *self) {
    ZV_ASSERT_ARG(self != nullptr);
    if (!self)
        return EINVAL;
    // The call gets a copy, so the object keeps its descriptor for the close that follows later.
    // Only the sending side ends: the peer sees the end of the stream, and data still on its way
    // can be read.
    zv_sock_t fd = self->fd;
    return zv_sock_shutdown(&fd, SHUT_WR);
}

int object_socket_SSL_shutdown(object_socket_t *self) {
    ZV_ASSERT_ARG(self != nullptr);
    if (!self)
        return EINVAL;
    if (self->ssl) {
        SigpipeGuard guard;
        // The first call sends the close notice and returns 0 when the peer's notice has not
        // arrived; the second call then waits for it. This must come before the TCP shutdown,
        // after which nothing more can be sent.
        if (SSL_shutdown(self->ssl) == 0)
            SSL_shutdown(self->ssl);
        ERR_clear_error();
    }
    return object_socket_TCP_shutdown(self);
}

void object_socket_set_traffic_callback(object_socket_t *self,
                                        object_socket_traffic_callback_t *record, void *user_data) {
    if (!self)
        return;
    // The record is borrowed. It must stay valid until the socket is destroyed, because the
    // destructor reports through it once more. A null |record| ends the reports.
    self->traffic_callback = record;
    self->callback_user_data = user_data;
}

int object_socket_TCP_select(object_socket_t *self, int for_write, int seconds) {
    ZV_ASSERT_ARG(self != nullptr);
    if (!self)
        return EINVAL;
    // Uses the caller's |seconds|, not the object's timeout, and does not look at |end_flag|.
    return wait_ready(self->fd, for_write, seconds);
}

int object_socket_SSL_handshake(object_socket_t *self, SSL_CTX *ctx, int server, char *errbuf) {
    ZV_ASSERT_ARG(self != nullptr);
    if (!self)
        return 0;
    // No server name is sent on this path. The result is 1 or 0, unlike the errno values of the
    // other methods.
    return run_handshake(self, ctx, server, errbuf, nullptr);
}

/* ---- Destructors ------------------------------------------------------ */

namespace {

void _socket_SSL_destructor(void *obj, int free_flag) {
    auto *self = static_cast<object_socket_t *>(obj);
    if (self->ssl) {
        int r;
        {
            SigpipeGuard guard;
            r = SSL_shutdown(self->ssl);
            // The closing exchange runs even for a session that belongs to the caller; only the
            // SSL_free below depends on ownership.
            if (r == 0)
                r = SSL_shutdown(self->ssl);
        }
        if (r < 1)
            zv_dbg("SSL_shutdown returned %d", r);
        ERR_clear_error();
        if (!(self->flags & ZV_SOCKET_FLAG_CALLERS))
            SSL_free(self->ssl);
        self->ssl = nullptr;
    }
    // The object steps back to its parent's class before the parent's destructor runs, so no call
    // can reach a TLS method once the session is gone.
    self->vftbl = &object_socket_TCP_vftbl.base;
    _socket_TCP_destructor(obj, free_flag);
}

void _socket_TCP_destructor(void *obj, int free_flag) {
    auto *self = static_cast<object_socket_t *>(obj);
    zv_dbg("Closing socket %d", self->fd);
    // A descriptor that belongs to the caller is neither shut down nor closed. The object just
    // forgets it below.
    if (!(self->flags & ZV_SOCKET_FLAG_CALLERS) && self->fd >= 0) {
        object_socket_TCP_shutdown(self);
        zv_sock_t fd = self->fd;
        int r = zv_sock_close(&fd);
        if (r != 0)
            zv_err("Error closing socket: %d", r);
    }
    self->fd = -1;
    self->vftbl = &object_socket_vftbl.base;
    _socket_destructor(obj, free_flag);
}

void _socket_destructor(void *obj, int free_flag) {
    auto *self = static_cast<object_socket_t *>(obj);
    free(self->remote_address);
    self->remote_address = nullptr;
    free(self->local_address);
    self->local_address = nullptr;
    // This is the last report to the callback, made while the object and its context are still
    // readable. Both address texts are gone by now. The base destructor below may release the
    // storage, so nothing may use the object afterwards.
    notify_traffic(self, ZV_SOCKET_TRAFFIC_DESTROYED, nullptr, 0);
    self->vftbl = &object_base_vftbl;
    object_base_destructor(obj, free_flag);
}

} // namespace

/* ---- Constructors ----------------------------------------------------- */

object_socket_t *create_object_socket(object_socket_t *object, void *context, uint64_t *bandwidth) {
    ZV_ASSERT_ARG(object != nullptr);
    // Unlike the transport constructors, this one does not allocate: the caller provides the
    // storage.
    if (!object)
        return nullptr;
    set_class(object, &object_socket_vftbl);
    object->context = context;
    object->bandwidth = bandwidth;
    return object;
}

object_socket_t *create_object_socket_TCP(object_socket_t *object, void *context, int fd,
                                          uint64_t *bandwidth, char *errbuf) {
    bool allocated;
    // If this fails, the descriptor stays open and remains the caller's. On success the object
    // closes it.
    return init_tcp(object, context, fd, bandwidth, errbuf, false, &allocated);
}

object_socket_t *create_object_socket_TCP_existing(object_socket_t *object, void *context, int fd,
                                                   uint64_t *bandwidth, char *errbuf) {
    bool allocated;
    // As above, but the descriptor outlives the object, and the caller closes it.
    return init_tcp(object, context, fd, bandwidth, errbuf, true, &allocated);
}

object_socket_t *create_object_socket_SSL(object_socket_t *object, void *context, int fd,
                                          SSL_CTX *ctx, int server, uint64_t *bandwidth,
                                          char *errbuf) {
    bool allocated;
    object_socket_t *sock = init_tcp(object, context, fd, bandwidth, errbuf, false, &allocated);
    if (!sock)
        return nullptr;
    // The class changes before the handshake so that a failure is cleaned up by the TLS
    // destructor.
    set_class(sock, &object_socket_SSL_vftbl);
    if (!run_handshake(sock, ctx, server, errbuf, nullptr)) {
        // The object already owns |fd|, so a failed handshake closes it and the caller must not
        // close it again. After a failure in init_tcp above it is still open.
        destroy_socket(sock, allocated);
        return nullptr;
    }
    return sock;
}

object_socket_t *create_object_socket_SSL_existing(object_socket_t *object, void *context, int fd,
                                                   SSL *ssl, uint64_t *bandwidth) {
    bool allocated;
    object_socket_t *sock = init_tcp(object, context, fd, bandwidth, nullptr, true, &allocated);
    if (!sock)
        return nullptr;
    set_class(sock, &object_socket_SSL_vftbl);
    // Session and descriptor both stay the caller's, under the flag set by init_tcp. The session
    // must already be usable, since no handshake is run here.
    sock->ssl = ssl;
    return sock;
}

object_socket_t *create_object_socket_TCP_bound(object_socket_t *object, void *context,
                                                const char *host, uint16_t port,
                                                uint64_t *bandwidth, char *errbuf) {
    const char *shown = host ? host : "<NULL>";
    if (!host || !*host) {
        sprintf_socket_error_string(
            errbuf, nullptr, "Unable to resolve remote address.  Remote address is %s, port %u.",
            shown, (unsigned)port);
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        sprintf_socket_error_string(
            errbuf, nullptr,
            "socket( AF_INET, SOCK_STREAM, IPPROTO_TCP ) failed.  Sockets system not initialized?");
        return nullptr;
    }
    zv_dbg("Socket %d created", fd);
    // Until init_tcp succeeds no object owns the descriptor, so each failure below closes it
    // through this handle. |object| is not freed on those paths, and its owner has to do that.
    zv_sock_t handle = fd;
    char service[8];
    snprintf(service, sizeof(service), "%u", (unsigned)port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // The family matches the socket made above, so only IPv4 results come back and the first one
    // can be connected directly.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *list = nullptr;
    int gai = getaddrinfo(host, service, &hints, &list);
    if (gai != 0 || !list) {
        if (list)
            freeaddrinfo(list);
        sprintf_socket_error_string(
            errbuf, nullptr, "Unable to resolve remote address.  Remote address is %s, port %u.",
            host, (unsigned)port);
        zv_sock_close(&handle);
        return nullptr;
    }
    // Port 0 cannot be connected to. It is caught here to give a message of its own.
    if (reinterpret_cast<struct sockaddr_in *>(list->ai_addr)->sin_port == 0) {
        freeaddrinfo(list);
        sprintf_socket_error_string(errbuf, nullptr, "Remote port resolves to 0.");
        zv_sock_close(&handle);
        return nullptr;
    }
    // Only the first resolved address is tried. The connect blocks for as long as the system
    // allows; the object's timeout plays no part.
    int r = connect(fd, list->ai_addr, list->ai_addrlen);
    // Freed before the result is tested, so that both outcomes release the list.
    freeaddrinfo(list);
    if (r != 0) {
        sprintf_socket_error_string(
            errbuf, nullptr,
            "?Unable to connect to remote server/proxy.  Connect attempted to %s, port %u.", host,
            (unsigned)port);
        zv_sock_close(&handle);
        return nullptr;
    }
    bool allocated;
    object_socket_t *sock = init_tcp(object, context, fd, bandwidth, errbuf, false, &allocated);
    if (!sock) {
        zv_sock_close(&handle);
        return nullptr;
    }
    // Stores the host as the caller gave it, not the address it resolved to.
    replace_text(&sock->remote_address, host,
                 "TCP Remote address.  Will not be available for logging");
    // Replaces the text without a port that init_tcp may have stored.
    fill_local_address(sock, true);
    zv_dbg("Socket remote address = %s", sock->remote_address ? sock->remote_address : "<NA>");
    zv_dbg("Socket local address = %s", sock->local_address ? sock->local_address : "<NA>");
    return sock;
}

object_socket_t *create_object_socket_TCP_proxy_tunneled(
    object_socket_t *object, void *context, const char *host, uint16_t port, const char *proxy_host,
    uint16_t proxy_port, uint64_t *bandwidth, char *errbuf, object_socket_proxy_auth_t *auth) {
    static const char *const k_fn = "create_object_socket_TCP_proxy_tunneled";
    if (!host || !*host || has_cr_or_lf(host)) {
        sprintf_socket_error_string(errbuf, nullptr, "%s:  Invalid target host.", k_fn);
        return nullptr;
    }
    // The three large buffers are released by hand, so every return below this point has to pass
    // ZV_AUTOSTACK_RELEASE.
    ZV_AUTOSTACK_TABLE(3);
    char *extra = static_cast<char *>(ZV_AUTOSTACK_ALLOC(ZV_PROXY_HEADER_BUFFER_SIZE));
    char *request = static_cast<char *>(ZV_AUTOSTACK_ALLOC(10240));
    char *reply = static_cast<char *>(ZV_AUTOSTACK_ALLOC(8192));
    if (!extra || !request || !reply) {
        ZV_AUTOSTACK_RELEASE();
        return nullptr;
    }
    bool allocated = false;
    if (!object) {
        object = static_cast<object_socket_t *>(
            ZV_UAC_CALLOC(sizeof(object_socket_t), "proxy socket object"));
        if (!object) {
            ZV_AUTOSTACK_RELEASE();
            return nullptr;
        }
        allocated = true;
    }
    extra[0] = '\0';
    if (auth && auth->callback) {
        // The first call lets the callback supply header lines before the proxy has asked for any.
        // |extra| is empty, and the return value is ignored here.
        auth->callback(auth, extra, ZV_PROXY_HEADER_BUFFER_SIZE);
        extra[ZV_PROXY_HEADER_BUFFER_SIZE - 1] = '\0';
    }

    object_socket_t *sock = object;
    bool connected = false;
    bool auth_used = false;
    bool resend_may_reconnect = false; // set by a retry on the same connection
    // Common exit once an object is connected. It is called with null when replace() has already
    // torn the socket down and found no memory for a new one.
    auto fail = [&](object_socket_t *s) -> object_socket_t * {
        if (s)
            destroy_socket(s, allocated);
        ZV_AUTOSTACK_RELEASE();
        return nullptr;
    };
    // Drops the connection and starts with a fresh object. The new one is always allocated here,
    // so the function may return a pointer other than |object|; storage from the caller is then
    // torn down but not freed.
    auto replace = [&]() -> bool {
        destroy_socket(sock, allocated);
        sock = static_cast<object_socket_t *>(
            ZV_UAC_CALLOC(sizeof(object_socket_t), "proxy socket object"));
        if (!sock) {
            sprintf_socket_error_string(
                errbuf, nullptr, "%s:  Unable to allocate object storage.  Out of memory?", k_fn);
            return false;
        }
        allocated = true;
        connected = false;
        return true;
    };

    for (;;) {
        if (!connected) {
            if (!create_object_socket_TCP_bound(sock, context, proxy_host, proxy_port, bandwidth,
                                                errbuf)) {
                sprintf_socket_error_string(errbuf, nullptr, "%s:  Unable to connect to proxy.",
                                            k_fn);
                // A failed connect has not set up the object, so there is nothing to destroy, and
                // only storage allocated here is freed.
                if (allocated)
                    free(sock);
                ZV_AUTOSTACK_RELEASE();
                return nullptr;
            }
            connected = true;
        }
        // Checked on every round, because the callback may have written new text since the last
        // one.
        if (!normalise_extra_header(extra, ZV_PROXY_HEADER_BUFFER_SIZE)) {
            sprintf_socket_error_string(errbuf, nullptr, "%s:  Invalid proxy header text.", k_fn);
            return fail(sock);
        }
        size_t pos = 0;
        // |extra| is empty or ends in "\r\n", so the final "\r\n" of the format always makes the
        // blank line that closes the request.
        if (zv_str_printf_to(
                request, 10240, &pos,
                "CONNECT %s:%u HTTP/1.1\r\nUser-Agent: Zevora HTTP VREL\r\nProxy-Connection: "
                "keep-alive\r\nHost: %s:%u\r\n%s\r\n",
                host, (unsigned)port, host, (unsigned)port, extra) != 0) {
            sprintf_socket_error_string(errbuf, nullptr, "%s:  Proxy request too long.", k_fn);
            return fail(sock);
        }
        if (zv_dbg_level() > 1)
            zv_dbg("Attempting to open proxy tunnel with \"%s\"", request);
        if (write_all(sock, request, pos) != 0) {
            // A proxy may close the connection after its challenge although a retry on it was
            // planned. A failed write is then answered with one new connection. The flag is
            // cleared first, so the same failure on that connection is final.
            if (resend_may_reconnect) {
                resend_may_reconnect = false;
                if (!replace())
                    return fail(nullptr);
                continue;
            }
            sprintf_socket_error_string(
                errbuf, nullptr, "%s:  Unable to communicate with proxy post-connect.", k_fn);
            return fail(sock);
        }
        resend_may_reconnect = false;
        // The clean reader stops at the blank line. Bytes after it may belong to the tunnelled
        // peer and must stay on the socket for the code that uses the tunnel.
        if (read_http_header_clean(sock, reply, 8192) != 0) {
            sprintf_socket_error_string(errbuf, nullptr, "%s:  Proxy did not reply.", k_fn);
            return fail(sock);
        }
        // The status line only: the rest of the header is not part of the code.
        char status_line[256];
        zv_str_ncpy(status_line, reply, sizeof(status_line));
        status_line[strcspn(status_line, "\r\n")] = '\0';
        char *version = nullptr;
        char *code = nullptr;
        // "HTTP/1.1 407 Denied" gives "HTTP/1.1" and "407"; the remaining words are left alone. A
        // line with a single word yields 1 and is refused.
        if (split_head_params(status_line, ' ', &version, &code, static_cast<char **>(nullptr)) !=
            2) {
            sprintf_socket_error_string(errbuf, nullptr, "%s:  Proxy sent invalid reply.", k_fn);
            return fail(sock);
        }
        int status = atoi(code);
        long long body = http_header_content_length(reply);
        // A retry on the same connection reads its next reply from this stream, so the body of the
        // present one has to be taken off first.
        if (body > 0) {
            zv_dbg("Discarding %lld byte body of CONNECT reply", body);
            int r = http_header_discard(sock, body, 1024);
            if (r != 0)
                zv_log("Unable to read content of CONNECT reply.  Error %d", r);
        }
        if (status == 200) {
            // The recorded address was the proxy's; from here on the socket stands for the target.
            replace_text(&sock->remote_address, host,
                         "Proxy Tunneled TCP Remote address.  Will not be available for logging");
            if (!sock->local_address)
                fill_local_address(sock, true);
            ZV_AUTOSTACK_RELEASE();
            return sock;
        }
        // One answer to a challenge is allowed. A second 401 or 407 falls through to the error
        // below, which keeps rejected credentials from looping.
        if ((status == 401 || status == 407) && auth && auth->callback && !auth_used) {
            auth_used = true;
            // The buffer works both ways: the callback finds the proxy's reply in it and leaves
            // the header lines for the next request. A nonzero result means that it has no answer.
            zv_str_ncpy(extra, reply, ZV_PROXY_HEADER_BUFFER_SIZE);
            if (auth->callback(auth, extra, ZV_PROXY_HEADER_BUFFER_SIZE) == 0) {
                extra[ZV_PROXY_HEADER_BUFFER_SIZE - 1] = '\0';
                if (auth->flags & ZV_PROXY_AUTH_RECONNECT) {
                    // The request for a new connection counts once, so it is cleared before the
                    // retry.
                    auth->flags &= ~ZV_PROXY_AUTH_RECONNECT;
                    if (!replace())
                        return fail(nullptr);
                } else {
                    resend_may_reconnect = true;
                }
                continue;
            }
        }
        sprintf_socket_error_string(
            errbuf, nullptr,
            "%s:  Either the proxy rejected the connection or the server on the other side "
            "did.  HTTP error code from proxy = %s",
            k_fn, code);
        return fail(sock);
    }
}

object_socket_t *create_object_socket_SSL_bound(object_socket_t *object, void *context,
                                                const char *host, uint16_t port, SSL_CTX *ctx,
                                                const char *proxy_host, uint16_t proxy_port,
                                                uint64_t *bandwidth, char *errbuf,
                                                object_socket_proxy_auth_t *auth, uint32_t verify) {
    // Storage is allocated here so that both ways to connect receive an object. They then treat it
    // as the caller's and do not free it on failure, which is why this function does.
    bool allocated = false;
    if (!object) {
        object = static_cast<object_socket_t *>(
            ZV_UAC_CALLOC(sizeof(object_socket_t), "TLS socket object"));
        if (!object)
            return nullptr;
        allocated = true;
    }
    object_socket_t *sock;
    if (proxy_host && *proxy_host)
        sock = create_object_socket_TCP_proxy_tunneled(object, context, host, port, proxy_host,
                                                       proxy_port, bandwidth, errbuf, auth);
    else
        sock = create_object_socket_TCP_bound(object, context, host, port, bandwidth, errbuf);
    if (!sock) {
        if (allocated)
            free(object);
        return nullptr;
    }
    if (sock != object) {
        // The tunnel reconnected: it tore the first object down without
        // freeing it and handed back a heap object of its own.
        if (allocated)
            free(object);
        allocated = true;
    }
    set_class(sock, &object_socket_SSL_vftbl);
    // The handshake runs through the tunnel with the target itself, so the server name is |host|
    // even when a proxy is in use.
    if (!run_handshake(sock, ctx, 0, errbuf, host)) {
        destroy_socket(sock, allocated);
        return nullptr;
    }
    if (!sock->local_address)
        fill_local_address(sock, true);
    // The name is checked when the caller asks for it or when the context verifies peers.
    // ZV_SSL_VERIFY_SKIP_HOST overrides both.
    bool check = (verify & ZV_SSL_VERIFY_HOST) || (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER);
    if (verify & ZV_SSL_VERIFY_SKIP_HOST)
        check = false;
    // This happens before the socket is handed out, so no application data goes to a peer whose
    // certificate does not match.
    if (check && !peer_matches_host(sock, host, verify, errbuf)) {
        destroy_socket(sock, allocated);
        return nullptr;
    }
    return sock;
}

object_socket_t *create_object_socket_appropriate_neg(object_socket_t *object, void *context,
                                                      const char *host, uint16_t port, SSL_CTX *ctx,
                                                      const char *proxy_host, uint16_t proxy_port,
                                                      uint64_t *bandwidth, char *errbuf,
                                                      object_socket_proxy_auth_t *auth,
                                                      uint32_t verify) {
    if (ctx)
        return create_object_socket_SSL_bound(object, context, host, port, ctx, proxy_host,
                                              proxy_port, bandwidth, errbuf, auth, verify);
    // Without TLS no tunnel is opened: the socket ends at the proxy, and the caller has to address
    // its requests to a proxy. |auth| and |verify| have no effect on this path.
    if (proxy_host && *proxy_host)
        return create_object_socket_TCP_bound(object, context, proxy_host, proxy_port, bandwidth,
                                              errbuf);
    return create_object_socket_TCP_bound(object, context, host, port, bandwidth, errbuf);
}

object_socket_t *create_object_socket_appropriate(object_socket_t *object, void *context,
                                                  const char *host, uint16_t port, SSL_CTX *ctx,
                                                  const char *proxy_host, uint16_t proxy_port,
                                                  uint64_t *bandwidth, char *errbuf) {
    // No proxy callback and no verify flags, so the host name is checked only if |ctx| itself
    // verifies peers.
    return create_object_socket_appropriate_neg(object, context, host, port, ctx, proxy_host,
                                                proxy_port, bandwidth, errbuf, nullptr, 0);
}

/* ---- Error reports ---------------------------------------------------- */

void sprintf_socket_error_string(char *errbuf, unsigned int *counter, const char *fmt, ...) {
    char local[ZV_SOCKET_ERROR_BUFFER_SIZE];
    // |errbuf| must have ZV_SOCKET_ERROR_BUFFER_SIZE bytes. Without one the text is built locally,
    // so it still reaches the log. Each call replaces the previous message.
    char *out = errbuf ? errbuf : local;
    size_t pos = 0;
    va_list ap;
    va_start(ap, fmt);
    zv_str_vprintf_to(out, ZV_SOCKET_ERROR_BUFFER_SIZE, &pos, fmt, ap);
    va_end(ap);
    if (!counter) {
        zv_log("HTTP socket error: %s", out);
        return;
    }
    // A call site's counter is process-wide: handshakes of several threads fail at once.
    const unsigned int count = __atomic_add_fetch(counter, 1u, __ATOMIC_RELAXED);
    // True for powers of two, so failures 1, 2, 4, 8 and so on go to the normal log and the rest
    // to the debug log. For 6, 6 & 5 is 4, hence debug; for 8, 8 & 7 is 0, hence logged.
    if ((count & (count - 1)) == 0)
        zv_log("HTTP socket error: %s", out);
    else
        zv_dbg("HTTP socket error: %s", out);
}
