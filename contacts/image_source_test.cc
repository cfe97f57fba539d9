/*
 * Checks which source ImageLoader picks and what it refuses, and runs the libcurl fetcher against
 * sockets on the loopback interface. The fixture builds a package, a container and a directory
 * outside both under a fresh temporary directory, while a fake fetcher stands in for the network
 * and records the URLs asked of it. The bytes that come back show which source answered. The
 * fetcher tests talk to a one-shot server, except the timeout test, whose socket listens and never
 * answers.
 */
#include "contacts/image_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/imageio/test_images.h"

namespace vk::contacts {
namespace {

// Distinct small images, one per source, so that a test sees which source
// answered.
const std::string kAsset = imageio::TestImage("png", 1, 1);
const std::string kNet = imageio::TestImage("png", 2, 2);
const std::string kDoc = imageio::TestImage("jpeg", 3, 3);
const std::string kPkg = imageio::TestImage("png", 4, 4);
const std::string kSecret = imageio::TestImage("png", 5, 5);

// A URL containing "text" succeeds with a body that is no image, so the refusal has to come from
// the decoding step in Load and not from the fetch.
class FakeHttp : public HttpFetcher {
 public:
  Result<std::string> Fetch(const std::string& url) override {
    fetched.push_back(url);
    if (url.find("text") != std::string::npos) return std::string("<html>not a picture</html>");
    return kNet;
  }
  std::vector<std::string> fetched;
};

class ImageLoaderTest : public ::testing::Test {
 protected:
  ImageLoaderTest() {
    char tmpl[] = "/tmp/vk_images_XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, which is why tmpl is a writable array. Each
    // test gets a directory of its own.
    root_ = mkdtemp(tmpl);
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/App.app");
    fs::create_directories(root_ + "/container/Documents");
    fs::create_directories(root_ + "/elsewhere");
    Write(root_ + "/App.app/Info.plist", "");
    Write(root_ + "/App.app/face.png", kPkg);
    Write(root_ + "/container/Documents/me.jpg", kDoc);
    Write(root_ + "/container/Documents/notes.png", "a text file named like a picture");
    // Starts as a valid picture and exceeds the cap by exactly the size of kPkg, so the size is
    // what is under test.
    Write(root_ + "/container/Documents/huge.png",
          kPkg + std::string(imageio::kMaxImageBytes, '\0'));
    Write(root_ + "/elsewhere/secret.jpg", kSecret);
    // The link itself lies in the container and its target does not, so comparing the unresolved
    // path would let it through.
    fs::create_symlink(root_ + "/elsewhere/secret.jpg", root_ + "/container/Documents/link.jpg");
    // Named where a picture is expected, these would block a reader for
    // ever (no writer ever opens the FIFO) or answer endlessly.
    EXPECT_EQ(::mkfifo((root_ + "/container/Documents/fifo.png").c_str(), 0600), 0);
    fs::create_symlink(root_ + "/container/Documents/fifo.png",
                       root_ + "/container/Documents/fifo-link.png");
    fs::create_symlink("/dev/zero", root_ + "/container/Documents/zero.png");
    bundle_ = Bundle::Open(root_ + "/App.app").value();
  }
  // remove_all deletes symbolic links without following them, so /dev/zero is not touched.
  ~ImageLoaderTest() override { std::filesystem::remove_all(root_); }

  // ASSERT_TRUE returns from the function it stands in, which must therefore return void; a
  // constructor cannot hold it. A failed write ends only this call, and the fixture's constructor
  // goes on.
  static void Write(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, bytes).ok());
  }

  // The loader holds pointers to bundle_ and http_, so it must not outlive the fixture. The final
  // false keeps reads confined to the package and the container.
  ImageLoader Loader(const PhotoLibrary* photos = nullptr) {
    return ImageLoader(ImageLoader::Options{&RealFileSystem(), &bundle_, root_ + "/container", photos,
                                            &http_, nullptr, false});
  }

  std::string root_;
  // Opened on "/" only to hold a value until the constructor has built the package and can open
  // that.
  Bundle bundle_ = Bundle::Open("/").value();
  FakeHttp http_;
};

TEST_F(ImageLoaderTest, SourcesInOrder) {
  PhotoLibrary photos(root_);
  const std::string url = photos.AddImage(kAsset, "PNG").value();
  ImageLoader loader = Loader(&photos);
  struct Case {
    std::string source;
    std::optional<std::string> expected;
  };
  // The rows with secret.jpg try to reach one outside file by "..", through a link, directly and
  // as a resource name. The last has no scheme and no leading slash, so it goes to LoadResource,
  // which splits it into "../elsewhere/secret" and "jpg".
  const Case cases[] = {
      {url, kAsset},
      {"assets-library://asset/asset.JPG?id=nothing&ext=JPG", std::nullopt},
      {"https://example.org/a.png", kNet},
      {"https://example.org/text", std::nullopt},
      {root_ + "/container/Documents/me.jpg", kDoc},
      {root_ + "/container/Documents/notes.png", std::nullopt},
      {root_ + "/container/Documents/huge.png", std::nullopt},
      {root_ + "/container/Documents/fifo.png", std::nullopt},
      {root_ + "/container/Documents/fifo-link.png", std::nullopt},
      {root_ + "/container/Documents/zero.png", std::nullopt},
      {root_ + "/container/Documents/../../elsewhere/secret.jpg", std::nullopt},
      {root_ + "/container/Documents/link.jpg", std::nullopt},
      {root_ + "/elsewhere/secret.jpg", std::nullopt},
      {root_ + "/App.app/face.png", kPkg},
      {"face.png", kPkg},
      {"../elsewhere/secret.jpg", std::nullopt},
      {"missing.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loader.Load(c.source), c.expected) << c.source;
  }
  // Two fetches in all: asset URLs, paths and names did not reach the fetcher, and the page that
  // failed to decode was asked for once.
  EXPECT_EQ(http_.fetched,
            (std::vector<std::string>{"https://example.org/a.png", "https://example.org/text"}));
  // A library image over the cap (put there by hand) is not read either.
  const std::string big = photos.AddImage(kAsset, "PNG").value();
  // The library reports where it keeps the asset's file, so the oversized bytes can replace it
  // while the URL still leads there.
  const auto assets = photos.FetchAssetsWithALAssetURLs({big});
  ASSERT_EQ(assets.size(), 1u);
  Write(assets[0].path, kAsset + std::string(imageio::kMaxImageBytes, '\0'));
  EXPECT_EQ(loader.Load(big), std::nullopt);
}

TEST(HasSchemeAndHostTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/x", true}, {"http://user@host:80/", true}, {"ftp://h", true},
      {"file:///etc/passwd", false},   {"/abs/path.png", false},       {"face.png", false},
      {"https:///x", false},           {"1http://h", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(HasSchemeAndHost(text), expected) << text;
}

// A one-shot HTTP server on the loopback interface answering `response`.
class LoopbackServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Listening
  // begins before the constructor returns, so a client can connect even if the thread has not
  // reached accept yet.
  explicit LoopbackServer(std::string response) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this, response = std::move(response)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, which then fails and lets the
  // thread end. Without it the join would wait for ever when no client had connected.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/img.png"; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

std::string HttpResponse(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(CurlHttpFetcherTest, FetchesWithinTheCap) {
  LoopbackServer server(HttpResponse(200, "IMAGEBYTES"));
  auto got = CurlHttpFetcher(std::chrono::seconds(10), 100).Fetch(server.Url());
  ASSERT_TRUE(got.ok()) << got.error().description;
  EXPECT_EQ(got.value(), "IMAGEBYTES");
}

TEST(CurlHttpFetcherTest, RefusesOversizedBodiesAndErrorStatuses) {
  {
    // 5000 bytes are announced and sent against a cap of 1000, so the header alone is enough to
    // refuse them.
    LoopbackServer server(HttpResponse(200, std::string(5000, 'x')));
    EXPECT_FALSE(CurlHttpFetcher(std::chrono::seconds(10), 1000).Fetch(server.Url()).ok());
  }
  {
    // Four bytes are well within the cap, so the status alone makes this fail.
    LoopbackServer server(HttpResponse(404, "nope"));
    EXPECT_FALSE(CurlHttpFetcher(std::chrono::seconds(10), 1000).Fetch(server.Url()).ok());
  }
  // Schemes other than http and https are never fetched.
  EXPECT_FALSE(CurlHttpFetcher().Fetch("file://localhost/etc/hostname").ok());
}

TEST(CurlHttpFetcherTest, ServerThatNeverAnswersTimesOut) {
  // Accepts, reads the request, and closes only when the test ends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 1);  // the kernel completes the connection; nobody answers
  // The connection succeeds, so the 300 ms are spent waiting for the response.
  auto got = CurlHttpFetcher(std::chrono::milliseconds(300), 1000)
                 .Fetch("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  ::close(fd);
  ASSERT_FALSE(got.ok());
  // Fetch gives -1001 for a timeout only; a refused connection would give -1.
  EXPECT_EQ(got.error().code, -1001);
}

}  // namespace
}  // namespace vk::contacts
