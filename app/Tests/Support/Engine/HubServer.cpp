/*
 * Serves scripted HTTP or HTTPS replies on a loopback port and records the requested paths. One
 * thread accepts connections and starts a further thread for each, which reads one request head,
 * picks a reply, sends it and closes. Routes, recorded requests and the thread list share one
 * mutex. Replies can promise a false length, break off early, stall or trickle, so a client's
 * handling of bad transfers can be tested. Destruction wakes and joins the threads before it
 * releases the sockets and folder they use.
 */
#include "Support/Engine/HubServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
  }
  return "Status";
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  // Adding an extension stores a copy, so the local one must still be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1, written as PEM; the context serves it.
SSL_CTX* makeContext(const std::filesystem::path& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour in the past, which tolerates small clock differences, and ends a day
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Being marked as an authority lets a client load this same certificate as its trust root.
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Clients match the address in the URL against these alternative names, so the IP entry is
  // needed for 127.0.0.1.
  addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("certificate signature");

  // Only the certificate is written for clients to load; the private key stays in memory.
  std::FILE* f = std::fopen(pem.c_str(), "w");
  if (!f) throw std::runtime_error("certificate file");
  PEM_write_X509(f, cert);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Owns the socket and the TLS session, so each early return in serve closes both. The TLS shutdown
// comes before the close because it still sends through the socket.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  long read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0); }
  // A single call may take only part of the data, so the loop goes on with the rest. False means
  // the client is gone or the write failed.
  bool write(const char* data, size_t n) {
    while (n > 0) {
      const long w = ssl ? SSL_write(ssl, data, static_cast<int>(n)) : ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
};

}  // namespace

HubServer::HubServer(bool tls) : tls_(tls) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "murmelo-hub-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("hub folder");
  dir_ = tmpl;
  if (tls_) {
    caFile_ = dir_ / "hub.pem";
    ctx_ = makeContext(caFile_);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname reads it back for the base URL.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("hub socket");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("hub pipe");
  // The thread starts last because it uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HubServer::~HubServer() {
  // The flag is set before the wake byte, so a woken loop sees it. Joining the acceptor first
  // means that no connection thread can be added afterwards.
  stopping_ = true;
  (void)!::write(wakePipe_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock but joined without it, because a running one may
    // still need the mutex to look up its route.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A single reply is a list of one, and the last entry is not used up, so it answers every request
// for the path.
void HubServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = {std::move(reply)};
}

// Replies are used in order and the last one repeats: with a 500 and then a 200, the first request
// fails and all later ones succeed. An empty list gives a 404.
void HubServer::route(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(replies);
}

std::string HubServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<std::string> HubServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HubServer::acceptLoop() {
  for (;;) {
    // The poll has no timeout, so the pipe is what lets the destructor end this wait when no
    // client connects.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HubServer::serve(int fd) {
  Conn c{fd};
  if (tls_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) return;  // a client that does not trust us hangs up here
  }
  std::string head;
  char buf[4096];
  // The head may arrive in several reads. The size limit ends the loop for a client that never
  // sends the blank line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const long n = c.read(buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // The path lies between the first two spaces. In "GET /a HTTP/1.1" they are at 3 and 6, which
  // gives two characters from 4, "/a". A query string stays part of the path and so of the route
  // key.
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);

  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    auto it = routes_.find(path);
    if (it != routes_.end() && !it->second.empty()) {
      reply = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    } else
      reply = Reply{404, "not here"};
  }
  // The hook runs after the lock is released, so it may block or change routes without holding up
  // other connections.
  if (reply.before) reply.before();
  // A reply may announce a length other than its body's, for instance to look cut short to the
  // client.
  const long long length = reply.contentLength >= 0 ? reply.contentLength : static_cast<long long>(reply.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (!c.write(out.data(), out.size())) return;

  // The smaller limit wins: a 100-byte body with a stall after 40 sends 40 bytes now. With only a
  // close limit the function then returns, and the connection ends before the announced length is
  // reached.
  long long send = static_cast<long long>(reply.body.size());
  if (reply.stallAfter >= 0) send = std::min(send, reply.stallAfter);
  if (reply.closeAfter >= 0) send = std::min(send, reply.closeAfter);
  if (!c.write(reply.body.data(), static_cast<size_t>(send))) return;
  if (reply.stallAfter >= 0) {
    // Hold the connection open, sending nothing (or a byte now and then),
    // until the client gives up.
    long long at = send;
    auto next = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.dripEvery);
    // The 50 ms poll doubles as the check for shutdown, so a stalled connection delays the
    // destructor only briefly. A read of zero or less means the client has hung up.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        if (c.read(buf, sizeof buf) <= 0) break;
      }
      // At most one byte goes out per pass, and a pass on a quiet connection waits 50 ms, so a
      // shorter drip interval still gives about 20 bytes a second. Once the body is used up the
      // connection just stays open.
      if (reply.dripEvery > 0 && at < static_cast<long long>(reply.body.size()) && std::chrono::steady_clock::now() >= next) {
        if (!c.write(reply.body.data() + at, 1)) break;
        ++at;
        next += std::chrono::duration<double>(reply.dripEvery);
      }
    }
  }
}

}  // namespace testing_support
