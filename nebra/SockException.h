// NEBRA::SockException: the fatal error of the NEBRA socket class.
//
// Thrown by every NEBRA::Sock operation that cannot go on (see Sock.h). The
// message is a complete sentence for a console, e.g.
// "connect to 127.0.0.1:23 refused: Connection refused".
//
// what() exists twice: the non-const member is the one the class's own callers
// use (`catch (NEBRA::SockException &e) { e.what(); }`); the const override is
// what standard handlers (`catch (const std::exception &)`) see. Both return
// the same text, owned by the exception object.
#ifndef NEBRA_SOCKEXCEPTION_H
#define NEBRA_SOCKEXCEPTION_H

#include <exception>
#include <string>
#include <utility>

namespace NEBRA {

class SockException : public std::exception {
public:
    explicit SockException(std::string message) : message_(std::move(message)) {}

    const char *what() { return message_.c_str(); }
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace NEBRA

#endif  // NEBRA_SOCKEXCEPTION_H
