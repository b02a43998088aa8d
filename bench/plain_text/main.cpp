// CPU time per note of deriving a note's plain text, as the first start does for every note
// whose text is not kept yet: qb::plain_text on the start-up benchmark's editor html (about
// 1.4 KB a note), against reading the same html through a document, as plain_text did for every
// note before it read the editor's own html directly. Rounds of the two take turns, so that a
// change in the machine's load falls on both alike; the figures are the medians of the rounds.
//
//   bench_plain_text [notes [rounds]]     (defaults: 2000 notes, 7 rounds)
#include <QGuiApplication>
#include <QRandomGenerator>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "editor_html.h"
#include "no_fetch_document.h"
#include "support/editor_notes.h"
#include "textsearch.h"

namespace {

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

QString through_document(const QString& html) {
    qb::NoFetchDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_plain_text [notes [rounds]]\n");
        return 2;
    }

    QRandomGenerator random(42);
    std::vector<QString> notes;
    std::size_t bytes = 0;
    int direct = 0;
    for (int i = 0; i < count; ++i) {
        notes.push_back(qb::bench::make_html(random));
        bytes += static_cast<std::size_t>(notes.back().toUtf8().size());
        direct += qb::editor_plain_text(notes.back()).has_value();
        if (qb::plain_text(notes.back()) != through_document(notes.back())) {
            std::fprintf(stderr, "note %d: plain_text differs from the document's text\n", i);
            return 1;
        }
    }
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("%d notes of %zu bytes of html on average; %d read directly\n", count, bytes / notes.size(), direct);

    std::vector<double> now_ms, document_ms;
    qsizetype sink = 0;
    for (int r = 0; r < rounds; ++r) {
        double start = thread_cpu_ms();
        for (const QString& html : notes) sink += qb::plain_text(html).size();
        now_ms.push_back((thread_cpu_ms() - start) / count);
        start = thread_cpu_ms();
        for (const QString& html : notes) sink += through_document(html).size();
        document_ms.push_back((thread_cpu_ms() - start) / count);
    }
    const double now = median(now_ms), before = median(document_ms);
    std::printf("plain_text:         %.4f ms of CPU a note (median of %d rounds)\n", now, rounds);
    std::printf("through a document: %.4f ms of CPU a note\n", before);
    std::printf("50,000 notes: %.2f s of CPU now, %.2f s through a document (%.0f times less)\n", now * 50, before * 50,
                before / now);
    std::printf("load average after: %s\n", load_average().c_str());
    return sink > 0 ? 0 : 1;
}
