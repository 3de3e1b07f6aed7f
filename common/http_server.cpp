/*
 * Runs a loopback HTTP/1.1 server on Boost.Beast coroutines. listen binds the acceptor, spawns
 * acceptLoop and starts the threads that all run one io_context. Each accepted socket gets a
 * strand and a serve coroutine. serve loops over requests: readHeader buffers the header whole, a
 * Beast parser reads the body, answer calls the handler, and send/write put out the result, with
 * the stream's deadline reset before each phase. Reads that fail go to refuse, which answers 400,
 * 413 or 431 unless the error is a silent end. File bodies are streamed by FileRangeBody, which
 * reaches the ResponseFile's beast::file through detail::FileAccess.
 */
#include "common/http_server.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "common/asio.hpp"

namespace varnok::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The size is taken once, at open, and never re-read, so a file that shrinks later is only noticed
// when FileRangeBody's writer reads nothing.
struct ResponseFile::Impl {
  beast::file file;
  std::uint64_t size = 0;
};

namespace detail {
// file() dereferences impl_ without a check, so callers test valid() first, as send does.
struct FileAccess {
  static beast::file& file(ResponseFile& f) { return f.impl_->file; }
  static bool valid(const ResponseFile& f) { return f.impl_ != nullptr; }
};
} // namespace detail

namespace {

// At 256 KiB per piece, a 1 MiB range goes out in four reads.
constexpr std::size_t kFilePiece = 256 * 1024; // read from disk per write of a file body
constexpr std::size_t kReadPiece = 16 * 1024;  // read from the socket at a time
// After an answer to a request that was not read to its end, the rest is read and dropped for
// this long, so that the client sees the answer rather than a reset connection.
constexpr std::chrono::seconds kLinger{2};
// A refusal (400, 413, 431) must not wait on a client that reads nothing.
constexpr std::chrono::seconds kRefusalWrite{5};

// Copies only the pointer and size, so the view refers into the Beast message and must not outlive
// it.
std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Folds ASCII only; bytes outside 'A'..'Z', including those of UTF-8 sequences, compare as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A byte range of an open file as a Beast body: one seek, then pieces read as they are sent.
struct FileRangeBody {
  // The file is optional so that the response can be built empty and the file moved in only after
  // fill has accepted the handler's answer.
  struct value_type {
    std::optional<ResponseFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  // Beast takes this length for Content-Length when prepare_payload runs.
  static std::uint64_t size(const value_type& v) { return v.length; }

  // Beast calls init once, then get repeatedly until it returns none or sets an error.
  class writer {
  public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(bhttp::header<isRequest, Fields>&, value_type& body)
        : body_(body), remain_(body.length) {}

    // Seeks only when there is something to send, so an empty range never touches the file's
    // position.
    void init(beast::error_code& ec) {
      ec = {};
      if (remain_ > 0) detail::FileAccess::file(*body_.file).seek(body_.offset, ec);
    }

    // Each call reads at most one piece into a buffer reused across calls; the bool tells Beast
    // whether more follows. For 300 KiB left, the first call sends 256 KiB with true, the second
    // 44 KiB with false.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      if (!buf_) buf_ = std::make_unique<char[]>(kFilePiece);
      const std::size_t want =
          remain_ < kFilePiece ? static_cast<std::size_t>(remain_) : kFilePiece;
      // A read may return fewer bytes than asked; remain_ drops by what was got, so the rest comes
      // in the next call.
      const std::size_t got = detail::FileAccess::file(*body_.file).read(buf_.get(), want, ec);
      if (ec) return boost::none;
      if (got == 0) { // the file shrank after its size was taken
        ec = bhttp::error::short_read;
        return boost::none;
      }
      remain_ -= got;
      return {{const_buffers_type(buf_.get(), got), remain_ > 0}};
    }

  private:
    // Refers into the response message, which lives until serialization has finished.
    value_type& body_;
    std::uint64_t remain_;
    std::unique_ptr<char[]> buf_;
  };
};

using Deadline = std::optional<Clock::time_point>;

// A duration of zero or less gives no deadline, matching the "zero means none" rule of
// ServerOptions.
Deadline after(Clock::time_point from, std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return from + d;
}

// An absent deadline counts as never, so a 5 s header limit with no request limit yields the 5 s
// one.
Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The deadline applies to the whole stream, so each call replaces the one before for every later
// read and write.
void expire(beast::tcp_stream& s, Deadline d) {
  if (d)
    s.expires_at(*d);
  else
    s.expires_never();
}

// Accepts only the token characters HTTP allows in a field name.
bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The length 3 is given so that the NUL is part of the set; CR, LF and NUL could end the field or
// start another in the written header.
bool validFieldValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// These fields come from prepare_payload and keep_alive instead of the handler.
bool serverOwned(std::string_view name) {
  return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
         equalsIgnoreCase(name, "Transfer-Encoding");
}

// Status line, fields and framing of a response; false when the handler's answer cannot be
// sent as it is (then a 500 goes out instead).
template <class Body>
bool fill(bhttp::response<Body>& out, const Response& in, unsigned version, bool keep) {
  // Informational 1xx codes cannot be a final answer, so anything outside 200..999 is refused.
  if (in.status < 200 || in.status > 999) return false;
  out.result(static_cast<unsigned>(in.status));
  // Any version other than 1.0 is answered as 1.1.
  out.version(version == 10 ? 10 : 11);
  // One bad field fails the whole answer, not just that field; `out` may already hold earlier
  // fields, but the caller then builds a fresh response.
  for (const auto& [name, value] : in.headers.fields()) {
    if (!validFieldName(name) || !validFieldValue(value)) return false;
    if (!serverOwned(name)) out.insert(name, value);
  }
  // Beast writes the Connection field as the message's version needs for this choice.
  out.keep_alive(keep);
  return true;
}

// The Boost code converts to std::error_code, so callers can still compare the value.
Error netError(std::string_view op, const boost::system::error_code& ec) {
  return Error(std::string(op) + ": " + ec.message(), std::error_code(ec));
}

// Errors after which the client gets no answer: it is gone, or too slow, or we are stopping.
bool silentEnd(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

} // namespace

// ---- Headers --------------------------------------------------------------------------------

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, so this three-iterator std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Duplicates and order are kept as given.
void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removing first moves the field to the end; name is still intact here because it is moved only
  // on the next line.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// The view points into fields_ and is invalidated by any later add, set or remove.
std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Also empty for a field present with an empty value; has or find tells the two apart.
std::string Headers::get(std::string_view name) const {
  auto v = find(name);
  return v ? std::string(*v) : std::string();
}

// "/a/b?x=1" gives "/a/b"; with no '?' find returns npos and substr keeps the whole target.
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// ---- Response bodies ------------------------------------------------------------------------

ResponseFile::ResponseFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as the unique_ptr's destructor requires.
ResponseFile::ResponseFile(ResponseFile&&) noexcept = default;
ResponseFile& ResponseFile::operator=(ResponseFile&&) noexcept = default;
ResponseFile::~ResponseFile() = default;

// is_regular_file follows links, so a missing path or a directory fails before opening; when it
// sets no error code (the path exists but is not a regular file), invalid_argument is reported.
Result<ResponseFile> ResponseFile::open(const std::filesystem::path& path) {
  std::error_code sec;
  if (!std::filesystem::is_regular_file(path, sec))
    return fail(
        pathError("open", path, sec ? sec : std::make_error_code(std::errc::invalid_argument)));
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  // Beast takes UTF-8 paths on every system.
  impl->file.open(pathString(path).c_str(), beast::file_mode::scan, ec);
  if (!ec) impl->size = impl->file.size(ec);
  if (ec) return fail(pathError("open", path, std::error_code(ec)));
  return ResponseFile(std::move(impl));
}

// A moved-from ResponseFile reports 0.
std::uint64_t ResponseFile::size() const { return impl_ ? impl_->size : 0; }

Response Response::text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  // Added, not set: a later set or add by the handler decides what is sent.
  r.headers.add("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::error(int status, std::string_view message) {
  // "Not Found" becomes the body "Not Found\n".
  Response r = text(status, std::string(message) + "\n");
  r.headers.add("X-Content-Type-Options", "nosniff");
  return r;
}

// The range is not checked here; send compares it with the file's size and answers 500 when it
// does not fit. No content type is set.
Response Response::file(int status, ResponseFile file, std::uint64_t offset, std::uint64_t length) {
  Response r;
  r.status = status;
  r.body = FileBody{std::move(file), offset, length};
  return r;
}

// ---- Server ---------------------------------------------------------------------------------

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  // Copied into every request; cancel, called by shutdown, cancels it.
  Context ctx;
  CancelFunc cancel;
  std::uint16_t port = 0;
  // Destroying the io_context destroys every connection still open, which closes its socket.
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  // Shuts down on destruction as well, so an Impl dropped by a failed listen still joins any
  // threads it started.
  ~Impl() { shutdown(); }

  // Cancelling first lets handlers that wait on ctx return, stopping io makes run return, and only
  // after the joins are the acceptor and then the io_context it was built on destroyed.
  void shutdown() {
    if (cancel) cancel();
    if (io) io->stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    acceptor.reset();
    io.reset();
    port = 0;
  }

  // io->run returns normally once the io_context is stopped; an exception escaping a handler
  // restarts it.
  void run() {
    // Connections handle their own errors; this only keeps the thread serving should one escape.
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
      }
    }
  }

  // Runs until the acceptor is closed; each socket is handed to its own coroutine at once, so a
  // slow client never holds up the next accept.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      // Each connection runs on a strand of its own, so that its time-out timer and its I/O
      // never run at the same time on two of the server's threads.
      tcp::socket sock(asio::make_strand(*io));
      co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      // The acceptor was closed: the server is stopping.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or the like: wait a little instead of spinning.
        asio::steady_timer pause(*io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Disables Nagle's delay so small answers leave at once; failure to set it is ignored.
      sock.set_option(tcp::no_delay(true), ec);
      // The socket's executor is its strand, so the connection coroutine runs on that strand.
      auto ex = sock.get_executor();
      asio::co_spawn(ex, connection(std::move(sock)), asio::detached);
    }
  }

  // With idleTimeout zero and requestTimeout 30 s, an idle connection waits 30 s.
  std::chrono::milliseconds idleTimeout() const {
    if (opts.idleTimeout.count() > 0) return opts.idleTimeout;
    if (opts.requestTimeout.count() > 0) return opts.requestTimeout;
    return opts.headerTimeout;
  }

  // Any exception ends only this connection; the coroutine is detached, so nothing else would
  // catch it.
  asio::awaitable<void> connection(tcp::socket sock) {
    try {
      co_await serve(std::move(sock));
    } catch (const std::exception&) {
      // Out of memory or a broken invariant inside Beast: this connection ends, the server
      // goes on.
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    boost::system::error_code ec;
    std::string remote;
    // Fails when the peer has already gone; remote then stays empty.
    if (auto ep = sock.remote_endpoint(ec); !ec)
      remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    auto start = Clock::now(); // the first request's time starts at the accept
    for (bool first = true;; first = false) {
      if (!first) {
        // Bytes left over from a pipelined request skip the idle wait, and the next request's time
        // starts at once.
        if (buffer.size() == 0) {
          expire(stream, after(Clock::now(), idleTimeout()));
          const std::size_t n = co_await stream.async_read_some(
              buffer.prepare(kReadPiece), asio::redirect_error(asio::use_awaitable, ec));
          // An idle connection that times out or closes ends without an answer.
          if (ec) break;
          buffer.commit(n);
        }
        start = Clock::now();
      }
      const Deadline requestEnd = after(start, opts.requestTimeout);

      // The header must be in by the earlier of the header and request deadlines.
      expire(stream, earliest(after(start, opts.headerTimeout), requestEnd));
      ec = co_await readHeader(stream, buffer);
      if (ec) {
        co_await refuse(stream, ec);
        break;
      }
      // The whole header is buffered now, so the parser's own limit (which Beast applies per
      // piece of input, not to the header as a whole) cannot cut it short.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(std::numeric_limits<std::uint32_t>::max());
      // A longer body fails with body_limit, which refuse answers with 413.
      parser.body_limit(opts.bodyLimit);
      co_await bhttp::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_await refuse(stream, ec);
        break;
      }
      // From here only the request deadline bounds the body.
      expire(stream, requestEnd);
      // 100 Continue goes out only while a body is still due, for HTTP/1.1 and later, and when the
      // client asked for it.
      if (!parser.is_done() && parser.get().version() >= 11 &&
          equalsIgnoreCase(view(parser.get()[bhttp::field::expect]), "100-continue")) {
        // Static, so the bytes outlive the asynchronous write.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await bhttp::async_read(stream, buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_await refuse(stream, ec);
        break;
      }

      // Moves the message out of the parser.
      auto msg = parser.release();
      Request req;
      req.method = view(msg.method_string());
      req.target = view(msg.target());
      req.version = msg.version();
      // Fields are copied in order, duplicates included.
      for (const auto& f : msg)
        req.headers.add(std::string(view(f.name_string())), std::string(view(f.value())));
      req.body = std::move(msg.body());
      req.remote = remote;
      req.ctx = ctx;

      Response res = answer(req);
      // The client's keep-alive wish is honoured only while the server is not stopping; the same
      // flag also sets the Connection field.
      const bool keep = msg.keep_alive() && !ctx.cancelled();
      // The write timeout covers the whole response.
      expire(stream, after(Clock::now(), opts.writeTimeout));
      // For HEAD only the header is written, with the Content-Length of the full body.
      if (!co_await send(stream, std::move(res), msg.version(), msg.method() == bhttp::verb::head,
                         keep) ||
          !keep)
        break;
    }
    // Half-closes so the client sees the end; the error is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Reads until the buffer holds a complete request header of at most opts.headerLimit bytes.
  asio::awaitable<boost::system::error_code> readHeader(beast::tcp_stream& stream,
                                                        beast::flat_buffer& buffer) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    // Bytes already scanned; the next search starts three bytes back to catch a terminator split
    // across reads. With 100 scanned, it starts at 97, finding "\r\n\r" at 97..99 followed by "\n"
    // at 100.
    std::size_t searched = 0;
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      const auto end = have.find(kEnd, searched < kEnd.size() ? 0 : searched - kEnd.size() + 1);
      if (end != std::string_view::npos)
        co_return end + kEnd.size() <= opts.headerLimit ? boost::system::error_code()
                                                        : bhttp::error::header_limit;
      // With no terminator yet, the header is refused as soon as the buffer reaches the limit.
      if (have.size() >= opts.headerLimit) co_return bhttp::error::header_limit;
      searched = have.size();
      boost::system::error_code ec;
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(kReadPiece), asio::redirect_error(asio::use_awaitable, ec));
      // A close before any byte is reported as Beast's end_of_stream; any read error, time-out
      // included, is passed on to refuse.
      if (ec) co_return searched == 0 && ec == asio::error::eof ? bhttp::error::end_of_stream : ec;
      buffer.commit(n);
    }
  }

  // Any exception becomes a 500; otherwise the handler's response is returned as it is.
  Response answer(const Request& req) {
    try {
      return handler(req);
    } catch (const std::exception&) {
    } catch (...) {
    }
    return Response::error(500, "Internal Server Error");
  }

  // Writes the response; false when the connection cannot go on.
  asio::awaitable<bool> send(beast::tcp_stream& stream, Response res, unsigned version,
                             bool headOnly, bool keep) {
    if (auto* text = std::get_if<std::string>(&res.body)) {
      bhttp::response<bhttp::string_body> out;
      // When fill refuses the answer, control falls through to the 500 below.
      if (fill(out, res, version, keep)) {
        out.body() = std::move(*text);
        out.prepare_payload();
        co_return co_await write(stream, out, headOnly);
      }
    } else {
      auto& fb = std::get<FileBody>(res.body);
      bhttp::response<FileRangeBody> out;
      // size() is 0 for a moved-from file, which valid() then rejects.
      const std::uint64_t size = fb.file.size();
      // Comparing length with size minus offset cannot overflow, unlike offset plus length. Size
      // 100, offset 90, length 20: 20 > 10, so a 500 goes out.
      if (detail::FileAccess::valid(fb.file) && fb.offset <= size &&
          fb.length <= size - fb.offset && fill(out, res, version, keep)) {
        out.body().file.emplace(std::move(fb.file));
        out.body().offset = fb.offset;
        out.body().length = fb.length;
        out.prepare_payload();
        co_return co_await write(stream, out, headOnly);
      }
    }
    // fill cannot fail here: status 500 and the two fields error adds are valid. The body is set
    // directly, since the Response's body is not moved.
    bhttp::response<bhttp::string_body> failed;
    fill(failed, Response::error(500, "Internal Server Error"), version, keep);
    failed.body() = "Internal Server Error\n";
    failed.prepare_payload();
    co_return co_await write(stream, failed, headOnly);
  }

  // The response must have been through prepare_payload; for headOnly the Content-Length it set
  // still describes the full body.
  template <class Body>
  asio::awaitable<bool> write(beast::tcp_stream& stream, bhttp::response<Body>& out,
                              bool headOnly) {
    boost::system::error_code ec;
    if (headOnly) {
      bhttp::response_serializer<Body> sr(out);
      co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Any error ends the connection.
    co_return !ec;
  }

  // Answers a request that could not be read (too large, malformed) and closes; a client that
  // is gone or too slow gets no answer.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, const boost::system::error_code& why) {
    // No answer for a closed, slow or stopping connection.
    if (silentEnd(why)) co_return;
    int status = 400;
    if (why == bhttp::error::header_limit) status = 431;
    if (why == bhttp::error::body_limit) status = 413;
    Response r = Response::error(
        status, std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
    bhttp::response<bhttp::string_body> out;
    // Always HTTP/1.1 with keep-alive off, so the answer says the connection closes.
    fill(out, r, 11, false);
    out.body() = std::move(std::get<std::string>(r.body));
    out.prepare_payload();
    // Falls back to kRefusalWrite when writeTimeout is zero, whereas answers to handled requests
    // then have no write deadline.
    expire(stream, after(Clock::now(), opts.writeTimeout.count() > 0
                                           ? opts.writeTimeout
                                           : std::chrono::milliseconds(kRefusalWrite)));
    if (!co_await write(stream, out, false)) co_return;

    boost::system::error_code ec;
    // Half-closes, then reads and drops input for up to kLinger; the loop ends on end of file, any
    // error or the time-out.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLinger);
    std::vector<char> sink(kReadPiece);
    while (!ec)
      co_await stream.async_read_some(asio::buffer(sink),
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
// Stops the server this object holds before taking the other's, so its threads do not run on
// unowned.
Server& Server::operator=(Server&& o) noexcept {
  if (this != &o) {
    stop();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Server::~Server() { stop(); }

// 0 after stop and for a moved-from Server.
std::uint16_t Server::port() const { return impl_ ? impl_->port : 0; }

// Resetting impl_ makes every later call return at once.
void Server::stop() {
  if (!impl_) return;
  impl_->shutdown();
  impl_.reset();
}

Result<Server> Server::listen(const ServerOptions& options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  // At least one thread, whatever the options say.
  impl->opts.threads = std::max(1, options.threads);
  impl->handler = std::move(handler);
  // The thread count is given to the io_context as its concurrency hint.
  impl->io.emplace(impl->opts.threads);
  impl->acceptor.emplace(*impl->io);

  // Built from options.port, so for port 0 the message reads ":0".
  const std::string where = "listen 127.0.0.1:" + std::to_string(options.port);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), options.port);
  boost::system::error_code ec;
  auto& acc = *impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec && options.reuseAddress) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(netError(where, ec));
  // Gives the port the system chose when options.port is 0.
  const auto local = acc.local_endpoint(ec);
  if (ec) return fail(netError(where, ec));
  impl->port = local.port();

  auto [ctx, cancel] = Context::withCancel(Context());
  impl->ctx = ctx;
  impl->cancel = cancel;
  // Spawned before any thread runs; it starts once the first thread calls run.
  asio::co_spawn(*impl->io, impl->acceptLoop(), asio::detached);
  try {
    // If a thread cannot start, the returned failure destroys impl, whose destructor joins the
    // threads already started.
    for (int i = 0; i < impl->opts.threads; ++i)
      impl->threads.emplace_back([p = impl.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return fail(Error(where + ": start threads: " + e.what(), e.code()));
  }
  return Server(std::move(impl));
}

} // namespace varnok::http
