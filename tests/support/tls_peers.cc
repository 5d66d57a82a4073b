/*
 * Provides TLS test peers. write_test_certificate mints a self-signed certificate and key as PEM
 * files, and SmtpsPeer runs an implicit-TLS SMTP server on a loopback port. The constructor binds
 * and starts a thread whose serve loop polls for connections and handles them one at a time
 * through session, which does the handshake and then a line-based SMTP dialogue. Each completed
 * DATA appends a Mail to mails_ under mutex_, and mails copies them out under the same lock. The
 * destructor sets stop_ and joins, so it waits for any open session to end.
 */
#include "support/tls_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tallwick::testing {

TestCertificate write_test_certificate(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version value 2 means an X.509 v3 certificate, which the extensions below need; validity
    // runs from an hour ago to a day ahead.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, so it is self-signed;
    // CA:TRUE and keyCertSign let a client trust it as its own root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "DNS:localhost,DNS:qyapi.weixin.qq.com,IP:127.0.0.1"},
          std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so the extension is freed here.
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    TestCertificate out{dir / "peer-cert.pem", dir / "peer-key.pem"};
    FILE* f = std::fopen(out.cert.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(out.key.c_str(), "w");
    // The private key is written without a cipher or passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

SmtpsPeer::SmtpsPeer(const TestCertificate& certificate, bool accept_login)
    : certificate_(certificate), accept_login_(accept_login) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose, and getsockname then reads back the assigned port.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

SmtpsPeer::~SmtpsPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<SmtpsPeer::Mail> SmtpsPeer::mails() const {
    std::lock_guard lock(mutex_);
    return mails_;
}

void SmtpsPeer::serve() {
    while (!stop_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 50 ms poll timeout bounds how long the loop takes to notice stop_ when no client
        // connects.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        session(fd);
        ::close(fd);
    }
}

namespace {

std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per trailing '='. An
    // 8-character input ending in two '=' decodes to 6 bytes and is trimmed to 4.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

}  // namespace

void SmtpsPeer::session(int fd) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    // A new context is built from the PEM files for every connection, so the files must stay on
    // disk while the peer runs.
    SSL_CTX_use_certificate_file(ctx.get(), certificate_.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), certificate_.key.c_str(), SSL_FILETYPE_PEM);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) <= 0) return;
    std::string buffer;
    auto send = [&](const std::string& line) { SSL_write(ssl.get(), line.data(), static_cast<int>(line.size())); };
    // Lines end at CRLF, and bytes after the last CRLF wait in buffer for the next call; a closed
    // or failed read ends the session.
    auto read_line = [&](std::string& line) {
        while (true) {
            const std::size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return true;
            }
            char chunk[4096];
            const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    };
    Mail mail;
    send("220 localhost ESMTP test peer\r\n");
    std::string line;
    while (read_line(line)) {
        const std::string verb = line.substr(0, 4);
        if (verb == "EHLO" || verb == "HELO") {
            send("250-localhost\r\n250-AUTH PLAIN\r\n250 OK\r\n");
        } else if (line.starts_with("AUTH PLAIN")) {
            // "AUTH PLAIN " is 11 characters, so anything after it is an inline response; without
            // one the peer sends a 334 challenge and reads the response from the next line.
            std::string response = line.size() > 11 ? line.substr(11) : "";
            if (response.empty()) {
                send("334 \r\n");
                if (!read_line(response)) return;
            }
            mail.credentials = base64_decode(response);
            send(accept_login_ ? "235 2.7.0 Authentication successful\r\n" : "535 5.7.8 Authentication failed\r\n");
        } else if (line.starts_with("MAIL FROM:")) {
            mail.from = line.substr(10);
            send("250 OK\r\n");
        } else if (line.starts_with("RCPT TO:")) {
            mail.recipients.push_back(line.substr(8));
            send("250 OK\r\n");
        } else if (line == "DATA") {
            send("354 End data with <CR><LF>.<CR><LF>\r\n");
            std::string data;
            while (read_line(line) && line != ".") data += line + "\r\n";
            mail.data = data;
            {
                std::lock_guard lock(mutex_);
                mails_.push_back(mail);
            }
            send("250 OK queued\r\n");
        } else if (line == "QUIT") {
            send("221 Bye\r\n");
            break;
        } else {
            send("250 OK\r\n");
        }
    }
    SSL_shutdown(ssl.get());
}

}  // namespace tallwick::testing
