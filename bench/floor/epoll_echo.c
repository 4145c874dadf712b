/* The kernel floor: a single-threaded epoll server that writes back every byte it reads,
 * with no WebSocket parsing. Whatever one read returns goes back in one write, so it costs
 * the least a server on one core can spend per message.
 *
 *   epoll_echo PORT        (listens on 127.0.0.1 only)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

/* One buffer of this size serves every connection, which works because a single thread uses it and
   unsent bytes are copied out to the backlog. */
enum { max_events = 256, buffer_size = 256 * 1024 };

/* Bytes read but not yet written back, for a client that does not read fast enough. */
struct conn {
    int fd;
    /* Owned by the connection and freed in drop; NULL while nothing waits. */
    char *backlog;
    size_t backlog_len;
};

static void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

/* Frees c itself, so a caller must not touch the connection afterwards. */
static void drop(int ep, struct conn *c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c->backlog);
    free(c);
}

/* Writes what it can; keeps the rest and waits for the socket to become writable. */
static int send_all(int ep, struct conn *c, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(c->fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return -1;
        /* Only EAGAIN gets here: the socket takes no more, and the rest goes to the backlog. */
        if (n < 0) break;
        data += n;
        len -= (size_t)n;
    }
    if (len == 0) return 0;
    /* The result goes to a separate pointer because a failed realloc leaves the old block alive,
       and drop still has to free it through c. */
    char *grown = realloc(c->backlog, c->backlog_len + len);
    if (!grown) return -1;
    memcpy(grown + c->backlog_len, data, len);
    c->backlog = grown;
    c->backlog_len += len;
    /* EPOLLOUT is requested only while bytes wait. The set is level-triggered, so an idle writable
       socket would otherwise wake the loop constantly. */
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    return 0;
}

static int flush_backlog(int ep, struct conn *c) {
    char *pending = c->backlog;
    size_t len = c->backlog_len;
    /* The backlog is detached first because send_all stores what it cannot write there. With 100
       bytes pending and 60 written, the other 40 are copied to a new backlog before the old one is
       freed. */
    c->backlog = NULL;
    c->backlog_len = 0;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    /* Must come before send_all, which turns EPOLLOUT on again if bytes remain; the other way
       round that request would be lost. */
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    int rc = send_all(ep, c, pending, len);
    free(pending);
    return rc;
}

static int serve_readable(int ep, struct conn *c, char *buffer) {
    for (;;) {
        ssize_t n = read(c->fd, buffer, buffer_size);
        if (n == 0) return -1;
        if (n < 0) return errno == EAGAIN ? 0 : errno == EINTR ? serve_readable(ep, c, buffer) : -1;
        if (c->backlog_len) {  /* keep the order: behind what is still waiting */
            /* EPOLLOUT is already requested whenever a backlog exists, so appending needs no
               epoll_ctl. */
            char *grown = realloc(c->backlog, c->backlog_len + (size_t)n);
            if (!grown) return -1;
            memcpy(grown + c->backlog_len, buffer, (size_t)n);
            c->backlog = grown;
            c->backlog_len += (size_t)n;
        } else if (send_all(ep, c, buffer, (size_t)n) < 0) {
            return -1;
        }
        /* A short read means the socket was drained; if more arrives, epoll reports it again. */
        if ((size_t)n < buffer_size) return 0;
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: epoll_echo PORT\n");
        return 2;
    }
    /* Writing to a closed peer then fails with EPIPE, which drops one connection instead of ending
       the process. */
    signal(SIGPIPE, SIG_IGN);
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(listener, 4096) < 0) {
        perror("epoll_echo: bind/listen");
        return 1;
    }
    set_nonblocking(listener);
    int ep = epoll_create1(0);
    /* The null pointer marks the listener; client events carry their conn. */
    struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
    char *buffer = malloc(buffer_size);
    struct epoll_event events[max_events];
    for (;;) {
        int n = epoll_wait(ep, events, max_events, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        for (int i = 0; i < n; ++i) {
            struct conn *c = events[i].data.ptr;
            if (!c) {
                int fd;
                /* The listener is non-blocking, so accepting ends with an error once no client
                   waits. */
                while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    struct conn *nc = calloc(1, sizeof *nc);
                    nc->fd = fd;
                    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = nc};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            /* Flushing comes before reading, so that older bytes leave first and new ones may go
               straight out. After drop the pointer is dead, hence the continue. */
            if ((events[i].events & EPOLLOUT) && flush_backlog(ep, c) < 0) {
                drop(ep, c);
                continue;
            }
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && serve_readable(ep, c, buffer) < 0) drop(ep, c);
        }
    }
}
