#pragma once

// Loopback peers that speak the real protocols over TLS, for the notifiers' tests: a certificate
// made on the spot, and a small implicit-TLS SMTP server that records what it was sent.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallwick::testing {

struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A self-signed certificate for localhost, 127.0.0.1 and the group-robot webhook host.
TestCertificate write_test_certificate(const std::filesystem::path& dir);

class SmtpsPeer {
public:
    struct Mail {
        std::string credentials;  // the decoded AUTH PLAIN response: "\0user\0password"
        std::string from;
        std::vector<std::string> recipients;
        std::string data;
    };

    SmtpsPeer(const TestCertificate& certificate, bool accept_login = true);
    ~SmtpsPeer();
    SmtpsPeer(const SmtpsPeer&) = delete;
    SmtpsPeer& operator=(const SmtpsPeer&) = delete;

    int port() const { return port_; }
    std::vector<Mail> mails() const;

private:
    void serve();
    void session(int fd);

    TestCertificate certificate_;
    bool accept_login_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Mail> mails_;
    std::thread thread_;
};

}  // namespace tallwick::testing
