// The shared HTTP client against loopback servers: no redirects, one total time-out that covers
// the body, the byte cap tested before a chunk is kept, and streaming.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/http/client.h"
#include "base/http/url.h"
#include "support/loopback.h"

namespace halvesta::base::http {
namespace {

using testing::Loopback;

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// A body sent in `pieces` chunks of `size` bytes, with `pause` between them.
void chunked(httplib::Response& res, int pieces, std::size_t size, std::chrono::milliseconds pause) {
  res.set_chunked_content_provider("text/plain", [=](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= static_cast<std::size_t>(pieces) * size) {
      sink.done();
      return true;
    }
    if (offset > 0) std::this_thread::sleep_for(pause);
    const std::string piece(size, 'x');
    return sink.write(piece.data(), piece.size());
  });
}

TEST(HttpClient, FetchesWithoutFollowingRedirects) {
  Loopback s;
  std::string seen_type, seen_body, seen_auth;
  s.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
  s.server.Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("t", "text/plain"); });
  s.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_auth = req.get_header_value("Authorization");
    seen_body = req.body;
    res.status = 201;
    res.set_content("ok", "text/plain");
  });
  Client client;
  const Response moved = client.fetch(get(s.url("/moved")), 100);
  EXPECT_EQ(moved.status, 302);
  Request post = get(s.url("/echo"));
  post.body = std::string(5000, 'b');
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}};
  const Response answer = client.fetch(post, 100);
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "ok");
  EXPECT_EQ(seen_body, std::string(5000, 'b'));
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_auth, "Bearer s3cret");
}

TEST(HttpClient, TheCapIsTestedBeforeEachChunkIsKept) {
  Loopback s;
  s.server.Get("/body", [](const httplib::Request& req, httplib::Response& res) {
    chunked(res, std::stoi(req.get_param_value("pieces")), 1000, std::chrono::milliseconds(0));
  });
  Client client;
  EXPECT_EQ(client.fetch(get(s.url("/body?pieces=3")), 3000).body.size(), 3000u);
  try {
    client.fetch(get(s.url("/body?pieces=4")), 3000);
    ADD_FAILURE() << "over the cap";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), Failure::TooLarge);
  }
  // Streaming hands each piece on as it arrives and stops when asked.
  std::vector<std::size_t> pieces;
  const Client::Streamed streamed = client.stream(get(s.url("/body?pieces=5")), [&](std::string_view chunk) {
    pieces.push_back(chunk.size());
    return pieces.size() < 2;
  });
  EXPECT_TRUE(streamed.stopped);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(pieces.size(), 2u);
}

TEST(HttpClient, TheTotalTimeOutCoversTheBody) {
  Loopback s;
  s.server.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    chunked(res, 3, 10, std::chrono::milliseconds(700));
  });
  s.server.Get("/slow-headers", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    res.set_content("late", "text/plain");
  });
  ClientOptions quick;
  quick.timeout = std::chrono::milliseconds(1000);
  Client client(quick);
  const std::pair<std::string, Failure> cases[] = {
      {"/slow-body", Failure::Interrupted},
      {"/slow-headers", Failure::NoAnswer},
  };
  // Each answer takes longer than the limit (the body 2.1 s, the headers 1.2 s): a fetch that waited
  // for it would succeed, so a time-out failure shows that the limit covered it.
  for (const auto& [path, failure] : cases) {
    try {
      client.fetch(get(s.url(path)), 1000);
      ADD_FAILURE() << path;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.failure(), failure) << path;
      EXPECT_TRUE(e.timed_out()) << path;
    }
  }
  // A request may set its own limit.
  Request patient = get(s.url("/slow-body"));
  patient.timeout = std::chrono::seconds(60);
  EXPECT_EQ(client.fetch(patient, 1000).body, std::string(30, 'x'));
  // Nothing listening: no answer, and the error text never carries a header value.
  Request refused = get("http://127.0.0.1:1/");
  refused.headers = {{"Authorization", "Bearer s3cret"}};
  try {
    client.fetch(refused, 10);
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.failure(), Failure::NoAnswer);
    EXPECT_FALSE(e.timed_out());
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
}

TEST(HttpUrl, PartsAndFormPairs) {
  const auto url = parse_url("HTTPS://User:pw@Example.COM:443/a/b?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin(), "https://example.com");
  EXPECT_TRUE(url->has_credentials && url->has_fragment);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(parse_url("http://[::1]:8080")->origin(), "http://[::1]:8080");
  EXPECT_EQ(parse_url("halvesta://Callback")->host, "Callback");
  EXPECT_FALSE(parse_url("no url"));
  EXPECT_FALSE(parse_url("http://a b/"));
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1 2"}, {"b", ""}, {"c", "%zz"}, {"d", "é"}};
  EXPECT_EQ(form_pairs("a=1+2&&b&c=%zz&d=%C3%A9"), pairs);
}

}  // namespace
}  // namespace halvesta::base::http
