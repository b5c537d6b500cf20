#pragma once
// Shared pieces of the reader's client tests: a client that trusts the test CA, SSE events of audio,
// and the diagnostics file's rows.

#include "core/json.h"
#include "service/http.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

inline std::shared_ptr<service::http::Client> reader_client() {
  service::http::ClientOptions options;
  options.ca_bundle = TestCa::shared().ca_path_utf8();
  return std::make_shared<service::http::Client>(options);
}

// One "step.delta" event carrying `pcm`.
inline std::string audio_event(const QByteArray& pcm, const char* mime = "audio/pcm", int rate = 24000) {
  json::Json event = {{"event_type", "step.delta"},
                      {"delta", {{"type", "audio"}, {"mime_type", mime}, {"sample_rate", rate}, {"data", pcm.toBase64().toStdString()}}}};
  return event.dump();
}

inline QByteArray samples(int bytes, char fill) { return QByteArray(bytes, fill); }

// The rows of the diagnostics file in `dir`, parsed.
inline std::vector<json::Json> diagnostics_rows(const TempDataDir& dir) {
  std::vector<json::Json> rows;
  QFile file(QDir(dir.path()).filePath("reader-diagnostics.jsonl"));
  if (!file.open(QIODevice::ReadOnly)) return rows;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    if (auto row = json::parse(line)) rows.push_back(*row);
  }
  return rows;
}

}  // namespace vesk::test
