/*
 * riltobcp_group: one transaction on each of many modules at once, from one
 * thread.
 *
 * A group holds connections to many modules. A sweep sends every module's
 * request first, then collects the replies until all have come or the group's
 * time-out has passed, so the sweep takes about one round trip however many
 * modules answer, and a silent module costs one time-out in total, not one per
 * module. Each transfer gets its own result, with the meanings of the
 * single-connection calls in riltobcp.h:
 *   >= 0  done: the bytes the socket layer received for it (one block: exactly
 *         what riltobcp_read_registers / riltobcp_write_registers return,
 *         length + 8 for a full read, 8 for a write; several blocks: the sum)
 *   -2    the group's time-out passed before its reply came
 *   -1    failure, with the system's reason in the transfer's `error` (errno)
 *
 * Use, in this order:
 *   riltobcp_group_create; riltobcp_group_add (connections the caller opened
 *   and connected) and/or riltobcp_group_open (connections the group opens);
 *   any number of riltobcp_group_run; riltobcp_group_destroy.
 *
 * Transfers above 255 bytes are split into blocks of 255 at consecutive
 * addresses; a module's blocks go one after the other while all modules are in
 * flight together, and one whose next block would leave after the deadline
 * ends with -2 (the blocks before it are done: a write's are stored, a read's
 * are in its buffer). Each module appears at most once per sweep.
 *
 * A sweep's requests and replies go through the socket layer's group
 * (sock_group.h): the requests of a round leave together (sendmmsg) from a few
 * sockets of the group's own, shared by its modules, and the replies are taken
 * as they come (recvmmsg), so a silent module holds up none of the others.
 * The connections are used for their module's address and port, their reply
 * match (sock_set_reply_match, read at every sweep) and their recv_header;
 * their own sockets serve single calls only.
 *
 * Stale replies: the socket layer's group keeps the rules of one connection
 * per module: a late or duplicated reply to an earlier request is never taken
 * for this one, within the same bound of SOCK_UDP_POOL_SIZE - 1 requests, and
 * only the module's own address and port are heard. Two modules at the same
 * address and port cannot be in one group.
 *
 * Memory: everything a sweep needs is allocated by riltobcp_group_create and
 * riltobcp_group_open; riltobcp_group_run allocates nothing.
 *
 * Descriptors: SOCK_UDP_POOL_SIZE sockets for every 64 modules, and for a
 * while after time-outs and stray replies a few more (the socket layer holds
 * the ports that a late reply may still reach); besides, each connection
 * holds its own (SOCK_UDP_POOL_SIZE each).
 *
 * Time-outs: a sweep ends about the group's time-out after it starts: once
 * the deadline has passed, the replies already there are taken and the rest
 * end with -2. The connections' own time-outs are not touched by a sweep.
 * Connections the group opens take the group's time-out as their own.
 *
 * Threads: a group, and the connections in it, serve one thread at a time.
 *
 * Compiles as C11 and C++.
 */
#ifndef RILTOBCP_RILTOBCP_GROUP_H
#define RILTOBCP_RILTOBCP_GROUP_H

#include <stdint.h>

#include "riltobcp.h"
#include "riltobcp_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A group of connections; opaque, made by riltobcp_group_create. */
typedef struct riltobcp_group riltobcp_group;

/* One transaction of a sweep, on one module. The caller fills the first five
 * fields; riltobcp_group_run fills result and error. */
typedef struct riltobcp_transfer {
    int module;       /* index returned by riltobcp_group_add / riltobcp_group_open */
    uint8_t command;  /* RILTOBCP_COMMAND_READ or RILTOBCP_COMMAND_WRITE */
    uint32_t address; /* bus address of the first byte */
    uint8_t *buffer;  /* read: receives `length` bytes; write: the `length` bytes to send */
    int length;       /* 0 or more; above 255, blocks of 255 at consecutive addresses */
    int result;       /* out: bytes received (>= 0), -2 time-out, -1 failure */
    int error;        /* out: errno of a -1 result, else 0 */
} riltobcp_transfer;

/* Makes an empty group for up to `capacity` modules whose sweeps end at most
 * `timeout_seconds` after they start. Returns the group, or NULL with errno
 * EINVAL (capacity below 1, time-out not a positive number) or ENOMEM. */
RILTOBCP_API riltobcp_group *riltobcp_group_create(int capacity, float timeout_seconds);

/* Adds a connection that the caller opened and connected (riltobcp.h) and
 * keeps owning: it must outlive the group or its last sweep. Returns the
 * module's index (0, 1, ... in the order added), or -1 with errno ENOSPC when
 * the group is full, EEXIST when a module at the same address and port is in
 * it already, EINVAL for a connection with no IPv4 peer, or what making the
 * group's sockets failed with. */
RILTOBCP_API int riltobcp_group_add(riltobcp_group *group, riltobcp_header *conn);

/* Opens and connects a connection of the group's own to ip_address (dotted
 * IPv4, copied) and udp_port, with a packet buffer for 255-byte blocks.
 * Returns the module's index; or a negative status with errno (ENOSPC full,
 * EINVAL a bad address or port, EEXIST a module already there, or what the
 * socket layer left), and then nothing was added. */
RILTOBCP_API int riltobcp_group_open(riltobcp_group *group, const char *ip_address, int udp_port);

/* The number of modules in the group. */
RILTOBCP_API int riltobcp_group_size(const riltobcp_group *group);

/* The connection of a module, for single calls between sweeps and for its
 * recv_header after one; NULL for an index out of range. */
RILTOBCP_API riltobcp_header *riltobcp_group_connection(riltobcp_group *group, int module);

/* The time a sweep may take, in seconds; set_timeout also sets it as the
 * time-out of the connections the group opened, and ignores a value that is
 * not a positive number. */
RILTOBCP_API void riltobcp_group_set_timeout(riltobcp_group *group, float timeout_seconds);
RILTOBCP_API float riltobcp_group_timeout(const riltobcp_group *group);

/* Runs the `count` transfers together and fills each one's result and error.
 * A transfer naming a module out of range or one already named earlier in the
 * list, another command, a negative length or a NULL buffer for a non-empty
 * block fails alone with -1 and EINVAL. Returns the number of transfers done
 * (result >= 0); -1 with errno EINVAL when count is negative or above the
 * group's capacity. */
RILTOBCP_API int riltobcp_group_run(riltobcp_group *group, riltobcp_transfer *transfers, int count);

/* Disconnects and closes the connections the group opened, leaves the ones
 * that were added to their owner, and frees the group. NULL is allowed. */
RILTOBCP_API void riltobcp_group_destroy(riltobcp_group *group);

#ifdef __cplusplus
}
#endif

#endif /* RILTOBCP_RILTOBCP_GROUP_H */
