/*
 * Builds the two self-contained HTML reports: the verify page, from checked addresses and the
 * articles linking them, and the run page, from each article's links and their states. Both start
 * with PageStart, which puts in the stylesheet and a Content-Security-Policy allowing only inline
 * styles and data: images, so the page fetches nothing. Every outside text goes through Escaped,
 * and pictures are embedded as base64 data addresses. Each page lists the problems first, in a
 * table with id "problems", then one section per article.
 */
#include "cli/report_pages.h"

#include <algorithm>
#include <map>

#include "base/base64.h"
#include "base/strings.h"
#include "run/picture_kind.h"
#include "session/messages.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

using State = VerifyOutcome::State;

// text with the characters that mean something in HTML written as
// references; bytes that are not UTF-8 become U+FFFD, so the page stays
// valid UTF-8 whatever a file name holds.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The good run is the bytes up to the first one that is not UTF-8, or the rest of the text
    // when there is none.
    const size_t bad = FirstNonUtf8Byte(std::string_view(text).substr(i));
    const size_t good = bad == std::string_view::npos ? text.size() - i : bad;
    AppendMarkupEscaped(out, std::string_view(text).substr(i, good));
    i += good;
    // Only one bad byte is replaced each time round, so "a\xFF\xFEb" gives a, two U+FFFD, then b.
    if (i < text.size()) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

const char* ClassOf(State state) {
  // kStyle has colour rules for the classes alive, dead, changed and not-picture; a state whose
  // name is none of these is shown uncoloured.
  return VerifyStateName(state);
}

// The data: address of a picture's bytes; empty when its kind has no type
// a browser shows.
std::string DataAddress(const std::string& bytes) {
  static const std::map<std::string, std::string> kTypes = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},    {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},     {".ico", "image/x-icon"},
      {".avif", "image/avif"}, {".svg", "image/svg+xml"},
  };
  // The kind is told from the bytes themselves through PictureExtension; a kind missing from
  // kTypes gives an empty address, and the page then shows its "no picture" box instead.
  const auto type = kTypes.find(PictureExtension(bytes));
  if (type == kTypes.end()) return {};
  // The whole picture is inlined, so the page grows by about four bytes for every three of
  // picture.
  return "data:" + type->second + ";base64," + Base64Encode(bytes);
}

constexpr const char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:2em;color:#222;background:#fafafa}"
    "h1{font-size:1.6em;margin:0 0 .2em}h2{margin-top:1.6em}"
    ".summary{color:#555}"
    "table{border-collapse:collapse;width:100%;background:#fff}"
    "td,th{border:1px solid #ddd;padding:.4em .6em;text-align:left;vertical-align:top}"
    ".state{display:inline-block;padding:.1em .5em;border-radius:.8em;font-weight:600;"
    "white-space:nowrap}"
    ".alive .state{background:#dff3e0;color:#1b5e20}"
    ".dead .state{background:#fde0e0;color:#b71c1c}"
    ".changed .state{background:#fff1cc;color:#7a5200}"
    ".not-picture .state{background:#e8e0f5;color:#4a2b7a}"
    ".article{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.8em 1em;"
    "margin:1em 0}"
    ".article h3{margin:0 0 .6em;font-size:1em;word-break:break-all}"
    ".pictures{display:flex;flex-wrap:wrap;gap:12px}"
    "figure{margin:0;width:160px;border:1px solid #eee;border-radius:4px;padding:6px;"
    "background:#fff}"
    "figure.dead,figure.changed,figure.not-picture{border-color:#e57373}"
    "figure img,figure .none{display:block;width:160px;height:120px;object-fit:contain;"
    "background:#f0f0f0}"
    "figure .none{line-height:120px;text-align:center;color:#999}"
    "figcaption{font-size:12px;margin-top:4px;word-break:break-all}"
    ".address{font-family:ui-monospace,monospace;word-break:break-all}"
    ".moved .state,.reused .state{background:#dff3e0;color:#1b5e20}"
    ".kept .state{background:#fde0e0;color:#b71c1c}"
    ".skipped .state{background:#fff1cc;color:#7a5200}"
    ".hosted .state,.left .state{background:#eceff1;color:#37474f}"
    ".arrow{color:#999;padding:0 .3em}";

// The page's head and title; body follows.
std::string PageStart(const std::string& title, const std::string& summary) {
  // The policy's default-src 'none' blocks scripts and every outside fetch; the inline style and
  // data: images are all the page loads. The title goes in twice, escaped both times.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "img-src data:; style-src 'unsafe-inline'\">"
         "<meta name=\"viewport\" content=\"width=device-width\">"
         "<title>" +
         Escaped(title) + "</title><style>" + kStyle + "</style></head><body>\n<h1>" +
         Escaped(title) + "</h1>\n<p class=\"summary\">" + Escaped(summary) + "</p>\n";
}

}  // namespace

std::string VerifyPage(const std::vector<PageAddress>& addresses,
                       const std::vector<PageArticle>& articles, const std::string& summary) {
  std::string page = PageStart(Tr("Pictures checked"), summary);

  // What needs the reader first: dead, then changed, then not pictures.
  std::vector<size_t> problems;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Every address that is not alive is a problem; the table is left out when there are none.
    if (addresses[i].state != State::kAlive) problems.push_back(i);
  }
  const auto rank = [&](size_t i) {
    switch (addresses[i].state) {
      case State::kDead:
        return 0;
      case State::kChanged:
        return 1;
      case State::kNotPicture:
        return 2;
      case State::kAlive:
        break;
    }
    return 3;
  };
  // A stable sort keeps the addresses' own order within each rank, so two dead addresses stay in
  // the order they came. Rank 3 for alive is never reached, since alive ones were filtered out
  // above.
  std::stable_sort(problems.begin(), problems.end(),
                   [&](size_t x, size_t y) { return rank(x) < rank(y); });
  const auto where = [&](const PageAddress& a) {
    std::string text;
    for (const auto& [article, line] : a.occurrences) {
      // Each occurrence pairs an index into articles with a line number, shown as path:line, one
      // per line of the cell.
      text += Escaped(articles[article].path) + ":" + std::to_string(line) + "<br>";
    }
    return text;
  };
  if (!problems.empty()) {
    page += "<h2>" + Escaped(Tr("Not alive")) + "</h2>\n<table id=\"problems\"><tr><th>" +
            Escaped(Tr("State")) + "</th><th>" + Escaped(Tr("Address")) + "</th><th>" +
            Escaped(Tr("Linked from")) + "</th></tr>\n";
    for (const size_t i : problems) {
      const PageAddress& a = addresses[i];
      page += "<tr class=\"" + std::string(ClassOf(a.state)) + "\"><td><span class=\"state\">" +
              Escaped(a.stateText) + "</span></td><td class=\"address\">" + Escaped(a.address) +
              "</td><td>" + where(a) + "</td></tr>\n";
    }
    page += "</table>\n";
  }

  page += "<h2>" + Escaped(Tr("Articles")) + "</h2>\n";
  for (const PageArticle& article : articles) {
    page += "<section class=\"article\"><h3>" + Escaped(article.path) + "</h3>";
    // An article with a reason shows only that reason and none of its pictures.
    if (!article.reason.empty()) {
      page += "<p>" + Escaped(article.reason) + "</p></section>\n";
      continue;
    }
    page += "<div class=\"pictures\">";
    for (const auto& [index, line] : article.links) {
      // A link whose index is past the end of addresses is left out of the figures.
      if (index >= addresses.size()) continue;
      const PageAddress& a = addresses[index];
      const std::string data = DataAddress(a.picture);
      // The figure takes the state's class, so kStyle gives dead, changed and not-picture figures
      // a coloured border.
      page += "<figure class=\"" + std::string(ClassOf(a.state)) + "\">";
      page += data.empty() ? "<div class=\"none\">" + Escaped(Tr("no picture")) + "</div>"
                           : "<img alt=\"\" src=\"" + data + "\">";
      page += "<figcaption><span class=\"state\">" + Escaped(a.stateText) + "</span> " +
              Escaped(Fill(Tr("line {1}"), {std::to_string(line)})) +
              "<br><span class=\"address\">" + Escaped(a.address) + "</span></figcaption></figure>";
    }
    page += "</div></section>\n";
  }
  page += "</body></html>\n";
  return page;
}

std::string RunPage(const std::vector<RunPageArticle>& articles, const std::string& title,
                    const std::string& summary) {
  std::string page = PageStart(title, summary);

  // What needs the reader first: the links kept and the articles skipped.
  std::string problems;
  // Problems come in article order, each article's skipped row before its kept links.
  for (const RunPageArticle& article : articles) {
    if (!article.reason.empty()) {
      problems += "<tr class=\"skipped\"><td><span class=\"state\">" + Escaped(article.stateText) +
                  "</span></td><td>" + Escaped(article.reason) + "</td><td>" +
                  Escaped(article.path) + "</td></tr>\n";
    }
    for (const RunPageLink& link : article.links) {
      // Only links whose class is exactly "kept" are listed as problems here.
      if (link.stateClass != "kept") continue;
      problems += "<tr class=\"kept\"><td><span class=\"state\">" + Escaped(link.stateText) +
                  "</span></td><td class=\"address\">" + Escaped(link.oldAddress) + "</td><td>" +
                  Escaped(article.path) + "</td></tr>\n";
    }
  }
  if (!problems.empty()) {
    page += "<h2>" + Escaped(Tr("Left as they were")) + "</h2>\n<table id=\"problems\"><tr><th>" +
            Escaped(Tr("State")) + "</th><th>" + Escaped(Tr("Address")) + "</th><th>" +
            Escaped(Tr("Article")) + "</th></tr>\n" + problems + "</table>\n";
  }

  page += "<h2>" + Escaped(Tr("Articles")) + "</h2>\n";
  for (const RunPageArticle& article : articles) {
    // The heading's badge is classed left for an article without a reason and skipped otherwise,
    // which picks its grey or yellow colour in kStyle.
    page += "<section class=\"article\"><h3>" + Escaped(article.path) + " <span class=\"" +
            std::string(article.reason.empty() ? "left" : "skipped") + "\"><span class=\"state\">" +
            Escaped(article.stateText) + "</span></span></h3>";
    if (!article.reason.empty()) page += "<p>" + Escaped(article.reason) + "</p>";
    if (!article.links.empty()) {
      page += "<table>";
      for (const RunPageLink& link : article.links) {
        // The link's class is written escaped into the attribute, so any stateClass selects its
        // colour rule in kStyle when one exists.
        page += "<tr class=\"" + Escaped(link.stateClass) + "\"><td><span class=\"state\">" +
                Escaped(link.stateText) + "</span></td><td class=\"address\">" +
                Escaped(link.oldAddress);
        // An empty new address shows the old one alone, with no arrow.
        if (!link.newAddress.empty()) {
          page += "<span class=\"arrow\">&rarr;</span>" + Escaped(link.newAddress);
        }
        page += "</td></tr>";
      }
      page += "</table>";
    }
    page += "</section>\n";
  }
  page += "</body></html>\n";
  return page;
}

}  // namespace pelorin
