// Moving the calculations saved on this PC (`saved` of local.json) into the account.
// Nothing here logs: the requests carry the session cookies and the CSRF text.
#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/constants.hpp"
#include "fw/dialog.hpp"
#include "fw/http.hpp"
#include "src/account.hpp"
#include "src/account_detail.hpp"
#include "src/desktop.hpp"
#include "src/store.hpp"

namespace qv {

using account_detail::is_success;
using account_detail::member;
using account_detail::plain_unsigned;

namespace {

constexpr std::string_view kLocalFile = "local.json";
constexpr std::string_view kTitle = "이 PC 셈 옮기기";
constexpr std::string_view kDefaultFolder = "가져온 셈";
constexpr std::string_view kRefused = "서버가 요청을 받지 않았습니다";

const Json& saved_list(const Json& document) {
  static const Json kNone = Json::array();
  const Json* saved = member(document, "saved");
  return saved && saved->is_array() ? *saved : kNone;
}

// What one batch's answer did.
struct BatchOutcome {
  bool answered = false;       // a 2xx answer: the next batch may follow
  std::uint64_t counted = 0;   // what the total grows by
  bool in_full = false;        // the answer counted the whole batch: its elements may go
  std::string stop;            // the stop reason when not answered
};

BatchOutcome send_batch(std::span<const Json> batch, std::string_view origin, std::string_view cookie_header,
                        std::string_view csrf) {
  Json records = Json::array();
  for (const auto& element : batch) records.push_back(import_record_json(to_import_record(element)));
  Json body = Json::object();
  body["saved"] = std::move(records);

  fw::http::Request request;
  request.method = "POST";
  request.url = std::string(origin) + "/api/me/calcs/import";
  request.headers = {
      {"Cookie", std::string(cookie_header)},
      {"Origin", std::string(origin)},
      {"X-CSRF-Token", std::string(csrf)},  // sent even when empty
      {"Accept", "application/json"},
      {"Content-Type", "application/json; charset=utf-8"},
  };
  request.body = render_json(body);
  request.timeout = ACCOUNT_REQUEST_TIMEOUT;
  request.error_status_fails = false;
  request.body_limit = fw::http::kDefaultBodyLimit;

  BatchOutcome outcome;
  auto response = fw::http::send(request);
  if (!response) {
    outcome.stop = response.error();
    return outcome;
  }
  // An answer that cannot be read or parsed counts as null.
  Json answer;
  if (response->body) {
    if (auto parsed = read_json_text(*response->body)) answer = std::move(*parsed);
  }
  if (!is_success(response->status)) {
    const Json* message = member(answer, "message");
    outcome.stop = message && message->is_string() ? message->get<std::string>() : std::string(kRefused);
    return outcome;
  }
  outcome.answered = true;
  const Json* imported = member(answer, "imported");
  const auto stated = imported ? plain_unsigned(*imported) : std::nullopt;
  outcome.counted = stated.value_or(batch.size());
  outcome.in_full = !stated || *stated == batch.size();
  return outcome;
}

// Removes the moved elements (positions in `uploaded`) from the `saved` list of the
// document as it is now. While the list is still the one uploaded they go by position.
// Otherwise each is found again by its `id` when it had a text id that no other uploaded
// element shared, else as an equal element; either way it goes only while it is still
// equal to what was sent, so an edit made meanwhile stays (and is offered again), and
// elements the page added meanwhile are never touched.
std::size_t remove_moved(Json& current_saved, const std::vector<Json>& uploaded, const std::vector<std::size_t>& moved) {
  std::vector<bool> gone(current_saved.size(), false);
  std::size_t removed = 0;
  bool unchanged = current_saved.size() == uploaded.size();
  for (std::size_t i = 0; unchanged && i < uploaded.size(); ++i) unchanged = current_saved[i] == uploaded[i];
  if (unchanged) {
    for (std::size_t position : moved) gone[position] = true;
    removed = moved.size();
  } else {
    std::map<std::string, int> id_uses;
    for (const auto& element : uploaded) {
      const Json* id = member(element, "id");
      if (id && id->is_string()) ++id_uses[id->get<std::string>()];
    }
    for (std::size_t position : moved) {
      const Json& element = uploaded[position];
      const Json* id = member(element, "id");
      const bool by_id = id && id->is_string() && id_uses[id->get<std::string>()] == 1;
      for (std::size_t i = 0; i < current_saved.size(); ++i) {
        if (gone[i]) continue;
        const Json& candidate = current_saved[i];
        if (by_id) {
          const Json* other = member(candidate, "id");
          if (!other || *other != *id) continue;
        }
        if (candidate == element) {
          gone[i] = true;
          ++removed;
          break;
        }
        if (by_id) break;  // the one element with that id, changed meanwhile: it stays
      }
    }
  }
  if (removed == 0) return 0;
  Json kept = Json::array();
  for (std::size_t i = 0; i < current_saved.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(current_saved[i]));
  current_saved = std::move(kept);
  return removed;
}

// Writes local.json without the moved elements, starting from the file as it is now, so
// that what the offline page wrote while the question was open stays. A file that cannot
// be read now is left as it is: the copy read before the question would undo what was
// written since. True when the file was rewritten; the reason when the moved elements
// could not be taken out of it.
fw::Result<bool> rewrite_local(const fw::AppHandle& app, const std::vector<Json>& uploaded,
                               const std::vector<std::size_t>& moved) {
  auto path = data_file_path(app, kLocalFile);
  if (!path) return fw::fail(path.error());
  auto text = read_text_file(*path);
  if (!text) return fw::fail(text.error());
  if (!*text) return false;  // gone: nothing of ours is left in it
  auto document = read_json_text(**text);
  if (!document) return fw::fail(path->string() + ": " + document.error());
  if (!document->is_object()) return false;
  auto saved = document->find("saved");
  if (saved == document->end() || !saved->is_array()) return false;
  if (remove_moved(*saved, uploaded, moved) == 0) return false;
  if (auto written = write_json_file(app, kLocalFile, *document); !written) return fw::fail(written.error());
  return true;
}

void reload_main(const fw::AppHandle& app) {
  if (auto window = app.get_window("main")) (void)window->eval("location.reload()");
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lead byte begins a new character; continuation bytes stay with theirs.
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

ImportRecord to_import_record(const Json& element) {
  ImportRecord record;
  const auto text = [&element](const char* key) -> const std::string* {
    const Json* value = member(element, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
  };
  if (const Json* calc = member(element, "calcId")) record.calc = *calc;
  if (const std::string* name = text("name")) record.name = cut_chars(*name, 30);
  const std::string* folder = text("folder");
  record.folder = folder && !folder->empty() ? cut_chars(*folder, 10) : std::string(kDefaultFolder);
  if (const std::string* memo = text("memo")) record.memo = cut_chars(*memo, 200);
  if (const Json* inputs = member(element, "v")) record.inputs = *inputs;
  return record;
}

Json import_record_json(const ImportRecord& record) {
  Json object = Json::object();
  object["calc"] = record.calc;
  object["folder"] = record.folder;
  object["inputs"] = record.inputs;
  object["memo"] = record.memo;
  object["name"] = record.name;
  return object;
}

void offer_pc_import(const fw::AppHandle& app, const Json& user, std::string_view cookie_header,
                     std::string_view csrf, DeclinedImports& declined) {
  offer_pc_import_at(app, user, cookie_header, csrf, declined, SITE_ORIGIN);
}

void offer_pc_import_at(const fw::AppHandle& app, const Json& user, std::string_view cookie_header,
                        std::string_view csrf, DeclinedImports& declined, std::string_view origin) {
  const Json* id_value = member(user, "id");
  const std::string id = id_value && id_value->is_string() ? id_value->get<std::string>() : std::string();
  if (declined.contains(id)) return;

  const Json before = read_json_file(app, kLocalFile).value_or(Json::object());
  const Json& listed = saved_list(before);
  const std::vector<Json> elements(listed.begin(), listed.end());
  if (elements.empty()) return;

  const Json* nick_value = member(user, "nick");
  const std::string nick = nick_value && nick_value->is_string() ? nick_value->get<std::string>() : std::string("내");

  show_main_window(app);
  fw::MessageDialog question;
  question.title = std::string(kTitle);
  question.text = fmt::format(
      "로그인하기 전에 이 PC에 저장한 셈이 {}개 있습니다.\n{} 계정의 셈 보관함으로 옮길까요?\n\n옮긴 셈은 '가져온 셈' 폴더에 들어갑니다.",
      elements.size(), nick);
  question.ok_label = "옮기기";
  question.cancel_label = "나중에";
  if (!app.show_message_blocking(std::move(question))) {
    declined.insert(id);
    return;
  }

  std::uint64_t total = 0;
  std::optional<std::string> stop;
  std::vector<std::size_t> moved;  // positions in `elements`
  for (std::size_t position = 0; position < elements.size();) {
    const std::size_t length = std::min(IMPORT_BATCH, elements.size() - position);
    const std::span<const Json> batch(elements.data() + position, length);
    BatchOutcome outcome = send_batch(batch, origin, cookie_header, csrf);
    if (!outcome.answered) {
      stop = std::move(outcome.stop);
      break;
    }
    // The site's counts are added as stated; a sum past 64 bits stays at the top.
    total = outcome.counted > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + outcome.counted;
    // A batch the answer did not count in full stays in the file: it may be offered
    // again, but nothing the site may not have stored is lost.
    if (outcome.in_full)
      for (std::size_t i = position; i < position + length; ++i) moved.push_back(i);
    position += length;
  }

  if (!moved.empty()) {
    auto rewritten = rewrite_local(app, elements, moved);
    if (!rewritten) {
      // The moved calculations stay on this PC, and the user must know before moving them again.
      const std::string reason = "옮긴 셈을 이 PC 목록에서 지우지 못했습니다: " + rewritten.error();
      stop = stop ? *stop + "; " + reason : reason;
    }
    // An offline page loaded before the rewrite still holds the moved calculations and
    // would write them back with its next save, to be offered and sent again. Reloaded
    // now, before the result dialog, it reads the rewritten file.
    if (rewritten && *rewritten && is_bundle_page(app)) reload_main(app);
  }

  fw::MessageDialog result;
  result.title = std::string(kTitle);
  if (stop)
    result.text = fmt::format("셈 {}개를 옮기고 멈췄습니다: {}\n남은 셈은 다음에 다시 옮길 수 있습니다.", total, *stop);
  else
    result.text = fmt::format("셈 {}개를 계정으로 옮겼습니다. 셈 보관함의 '가져온 셈' 폴더에서 볼 수 있습니다.", total);
  (void)app.show_message_blocking(std::move(result));

  if (total > 0) reload_main(app);
}

}  // namespace qv
