#pragma once

// The few kinds of failure every module raises. Messages are fixed texts chosen by the raiser; at
// every boundary (route, command line, stage, notification) an error becomes a fixed code and
// message, and the text of an exception never reaches a user, a report or a log.

#include <stdexcept>
#include <string>

namespace tallwick {

// Root of every error this program raises on purpose.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that breaks a rule: bad configuration, a malformed date, an out-of-range number.
class ValueError : public Error {
public:
    using Error::Error;
};

// A row or entry that does not exist (an unknown run id, a label outside its table).
class KeyError : public Error {
public:
    using Error::Error;
};

// A file or directory that does not exist.
class NotFoundError : public Error {
public:
    using Error::Error;
};

// Reading or writing the file system or a socket failed.
class IoError : public Error {
public:
    using Error::Error;
};

// A value of the wrong type (a list where a mapping belongs, a boolean where a number belongs).
class TypeError : public Error {
public:
    using Error::Error;
};

}  // namespace tallwick
