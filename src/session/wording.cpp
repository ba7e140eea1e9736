/*
 * Turns the facts a run reports into texts for people, all returned as GB18030 bytes. The status
 * texts are fixed byte strings joined with numbers and addresses. The reasons and final messages
 * come in one of three wordings: fixed Chinese written here in UTF-8 and converted by U8, fixed
 * English, or English passed through the catalogue with Tr and then converted. Fill puts values
 * into the {1}, {2} slots of a pattern after it is translated. The whole-site and journal texts
 * are Chinese only.
 */
#include "session/wording.h"

#include "base/strings.h"
#include "session/messages.h"
#include "session/sqlite_journal.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// The status texts in GB18030.
constexpr const char kFound[] = "\xB9\xB2\xB7\xA2\xCF\xD6";  // 共发现
// 张图片，正在下载第 (the blank belongs to the text)
constexpr const char kDownloading[] =
    "\xD5\xC5\xCD\xBC\xC6\xAC\xA3\xAC\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xB5\xDA\x20";
constexpr const char kPicture[] = "\xD5\xC5\xCD\xBC\xC6\xAC";  // 张图片
constexpr const char kDownloadsDone[] =
    "\xCD\xBC\xC6\xAC\xCF\xC2\xD4\xD8\xCD\xEA\xB3\xC9\xA3\xA1";  // 图片下载完成！
constexpr const char kUploaded[] =
    "\xC9\xCF\xB4\xAB\xD6\xC1\xCD\xF8\xC5\xCC\xA3\xBA";  // 上传至网盘：
constexpr const char kUploadFailed[] = "\xC9\xCF\xB4\xAB\xCA\xA7\xB0\xDC\xA3\xBA";  // 上传失败：

// A text (GB18030) from UTF-8 written in this file.
std::string U8(const char* utf8) {
  // Every UTF-8 Chinese literal below passes through here; the k-constants above are already in
  // text bytes and skip it.
  return Utf8ToText(utf8);
}

}  // namespace

std::string DownloadStatusText(int count, int index) {
  // Example: count 12 and index 3 give kFound, "12", kDownloading, "3" and kPicture joined with no
  // further blanks; the blank before the index comes from kDownloading itself.
  return kFound + std::to_string(count) + kDownloading + std::to_string(index) + kPicture;
}

std::string DownloadsDoneText() {
  return kDownloadsDone;
}

std::string UploadStatusText(const std::string& address) {
  return kUploaded + address;
}

std::string UploadFailedText(const std::string& address) {
  return kUploadFailed + address;
}

// Each Why has its own wording. Download and upload failures go through the downloadFailed and
// uploadFailed helpers, so the prefix and the reason always share one wording.
std::string KeptReasonText(const LinkOutcome& link, Wording wording) {
  using Why = LinkOutcome::Why;
  const bool zh = wording == Wording::kChinese;
  // An English message, translated for the user's language.
  const auto word = [wording](const char* english) {
    // kEnglish returns the English untouched; the Chinese branches never call word at all.
    return wording == Wording::kUserLanguage ? Utf8ToText(Tr(english)) : std::string(english);
  };
  const std::string noResponse = zh ? U8("没有响应") : word(N_("no response"));
  const auto downloadFailed = [&](const std::string& why) {
    return zh ? U8("下载失败：") + why : Fill(word(N_("download failed: {1}")), {why});
  };
  const auto uploadFailed = [&](const std::string& why) {
    return zh ? U8("上传失败：") + why : Fill(word(N_("upload failed: {1}")), {why});
  };
  switch (link.why) {
    case Why::kNone:
      return "";
    case Why::kNoResponse:
      // A transport detail, when there is one, is shown in place of the generic no-response text.
      return downloadFailed(!link.detail.empty() ? link.detail : noResponse);
    case Why::kHttpStatus: {
      // Example: status 403 that was retried with the site's Referer gives, in English, "download
      // failed: HTTP 403, also with Referer " followed by the referer.
      std::string why = "HTTP " + std::to_string(link.status);
      // The second try went with the site's own Referer: say so, the user
      // may need a rule.
      if (link.refererFallback) {
        why += zh ? U8("，以 Referer ") + link.referer + U8(" 重试后仍然如此")
                  : Fill(word(N_(", also with Referer {1}")), {link.referer});
      }
      return downloadFailed(why);
    }
    case Why::kEmptyBody:
      return downloadFailed(zh ? U8("响应为空") : word(N_("empty response")));
    case Why::kOverCap:
      return downloadFailed(zh ? U8("超过大小上限") : word(N_("larger than the size cap")));
    case Why::kNotPicture:
      return zh ? U8("不是图片") : word(N_("not a picture"));
    case Why::kCannotWrite:
      return zh ? U8("无法写入 ") + link.detail : Fill(word(N_("cannot write {1}")), {link.detail});
    case Why::kUnreadable:
      return zh ? U8("无法读取文件：") + link.detail
                : Fill(word(N_("cannot read the file: {1}")), {link.detail});
    case Why::kBadData:
      return zh ? U8("无法读取文章内的图片：") + link.detail
                : Fill(word(N_("cannot read the picture inside the article: {1}")), {link.detail});
    case Why::kUploadFailed: {
      std::string why;
      // A non-zero status leads: 500 with detail "quota" gives "HTTP 500: quota". With no status
      // the detail stands alone, or else a no-reply text is used.
      if (link.status != 0) {
        why = "HTTP " + std::to_string(link.status);
        if (!link.detail.empty()) why += ": " + link.detail;
      } else {
        why = !link.detail.empty() ? link.detail : zh ? U8("没有响应") : word(N_("no reply"));
      }
      return uploadFailed(why);
    }
  }
  // Reached only for a Why value outside the cases listed.
  return "";
}

std::string FinalMessage(const RelinkReport& report, Wording wording) {
  // kNotConfigured passes the report's message through untouched, in every wording.
  if (report.end == RelinkReport::End::kNotConfigured) return report.message;
  const bool zh = wording == Wording::kChinese;
  const bool translated = wording == Wording::kUserLanguage;
  if (report.end == RelinkReport::End::kNoFolder) {
    if (zh) return U8("无法创建图片文件夹 ") + report.folder;
    const char* english = N_("cannot create the picture folder {1}");
    return Fill(translated ? Utf8ToText(Tr(english)) : std::string(english), {report.folder});
  }
  // No kept link counts as success even when nothing was relinked, and "ok" is never translated.
  if (report.kept == 0) return "ok";
  // Example: 3 relinked and 1 kept make total 4 and give "Relinked 3 of 4 pictures. Kept as they
  // were:". The singular pattern is chosen only when total is 1.
  const int total = report.relinked + report.kept;
  std::string m;
  if (zh) {
    // 共 N 张图片，已转存 R 张，以下 K 张保持原样：
    m = U8("共 ") + std::to_string(total) + U8(" 张图片，已转存 ") +
        std::to_string(report.relinked) + U8(" 张，以下 ") + std::to_string(report.kept) +
        U8(" 张保持原样：");
  } else {
    const char* english = total == 1 ? N_("Relinked {1} of {2} picture. Kept as they were:")
                                     : N_("Relinked {1} of {2} pictures. Kept as they were:");
    const std::string pattern = translated ? Utf8ToText(Tr(english)) : std::string(english);
    m = Fill(pattern, {std::to_string(report.relinked), std::to_string(total)});
  }
  // Each kept link gets its own line, "address (reason)". The attempt count is added inside the
  // brackets only when more than one request was made. Relinked links are not listed.
  for (const LinkOutcome& l : report.links) {
    if (l.state != LinkOutcome::State::kKept) continue;
    m += "\n" + l.oldAddress + " (" + KeptReasonText(l, wording);
    if (l.attempts > 1) {
      const char* english = N_(", after {1} attempts");
      m += zh ? U8("，共尝试 ") + std::to_string(l.attempts) + U8(" 次")
              : Fill(translated ? Utf8ToText(Tr(english)) : std::string(english),
                     {std::to_string(l.attempts)});
    }
    m += ")";
  }
  return m;
}

std::string SiteStatusText(int articles, int picturesDone, int pictures) {
  return U8("文章 ") + std::to_string(articles) + U8(" 篇，图片 ") + std::to_string(picturesDone) +
         "/" + std::to_string(pictures);
}

// Always Chinese: the summary line first, then one line per kept link, then one per skipped
// article. The kept-link and skipped clauses of the summary appear only when their counts are
// non-zero.
std::string SiteReportText(const SiteResult& result) {
  // 共 N 篇文章，改写 C 篇；转存图片 M 张，沿用日志中的 R 张
  std::string m = U8("共 ") + std::to_string(result.articles.size()) + U8(" 篇文章，改写 ") +
                  std::to_string(result.changed) + U8(" 篇；转存图片 ") +
                  std::to_string(result.picturesMoved) + U8(" 张，沿用日志中的 ") +
                  std::to_string(result.picturesReused) + U8(" 张");
  if (result.keptLinks > 0) {
    m += U8("；") + std::to_string(result.keptLinks) + U8(" 个链接保持原样");
  }
  if (result.skipped > 0) {
    m += U8("；跳过文章 ") + std::to_string(result.skipped) + U8(" 篇");
  }
  for (const LinkOutcome& l : result.report.links) {
    if (l.state != LinkOutcome::State::kKept) continue;
    m += '\n';
    m += l.oldAddress + " (" + KeptReasonText(l, Wording::kChinese) + ")";
  }
  for (const SiteArticle& a : result.articles) {
    if (a.state != SiteArticle::State::kSkipped) continue;
    m += '\n';
    // The path and the shown reason are UTF-8 and are converted before they are joined.
    m += Utf8ToText(a.path) + U8("：") + Utf8ToText(a.shown);
  }
  return m;
}

std::string JournalProblemText(const std::string& path, const JournalOpen& opened) {
  // An empty path is checked before opened is looked at at all.
  if (path.empty()) return U8("没有放日志的地方：未设置 LOCALAPPDATA、XDG_DATA_HOME 或 HOME");
  // A busy journal gets its own wording asking the user to wait; any other failure shows
  // opened.error.
  if (opened.state == JournalOpen::State::kBusy) {
    return U8("另一个运行正在使用日志 ") + Utf8ToText(path) + U8("，请等它结束后再试");
  }
  return U8("无法使用日志 ") + Utf8ToText(path) + U8("：") + Utf8ToText(opened.error);
}

}  // namespace pelorin
