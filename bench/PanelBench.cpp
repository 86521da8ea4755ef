// The panel's cost per frame at 780 × 470, beside filling the same surface with one colour:
// - a full frame of a busy state (two phones, a save prompt with countdown, meters): build the
//   view tree, lay it out, draw it;
// - a tick that changes only the levels, as the 30 Hz timer makes most of them.
// Target: at most 2 ms per frame, so the tick costs under 6 % of a core.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>

#include "KALDROMonitorAU/MonitorPluginView.h"
#include "KALDROMonitorAU/PanelStyle.h"
#include "RatioReporter.h"

namespace {

using namespace KALDROMonitorAU;

std::shared_ptr<MonitorPanelModel> busyModel() {
    auto model = std::make_shared<MonitorPanelModel>("Studio");
    auto peer = [](const char* name, double rtt, bool keySaveFailed) {
        Monitor::MonitorHost::Peer p;
        p.id = Platform::UUID::random();
        p.info.peerName = name;
        p.info.status = {Monitor::PeerStatus::Connected{true}};
        p.info.roundTripMilliseconds = rtt;
        p.info.keySaveFailed = keySaveFailed;
        return p;
    };
    model->setLink({{Monitor::MonitorHost::ListenerState::Listening{50000, std::nullopt}},
                    {peer("Aki の iPhone", 9.5, false), peer("Ren の iPhone", 23, true)}});
    model->setAdvertising({MonitorLinkController::Advertising::Advertised{"Studio"}});
    model->setSampleRate(48000);
    MonitorPanelModel::SavePromptState prompt;
    prompt.kind = MonitorPanelModel::SavePromptState::Kind::pending;
    prompt.song = "Demo Song";
    prompt.isRecording = true;
    prompt.pendingSince = 995;
    prompt.grace = 30;
    model->setSavePrompt(prompt);
    return model;
}

struct Surface {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 780, 470);
    cairo_t* cr = cairo_create(surface);
    ~Surface() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

void BM_FillSurface(benchmark::State& state) {
    Surface s;
    for (auto _ : state) {
        cairo_set_source_rgb(s.cr, 0.04, 0.08, 0.15);
        cairo_paint(s.cr);
        cairo_surface_flush(s.surface);
        benchmark::ClobberMemory();
    }
}

void BM_PanelFullFrame(benchmark::State& state) {
    Surface s;
    Platform::UI::RunLoop loop([] { return 0.0; });
    auto model = busyModel();
    MonitorPluginHost host(model, loop, [] { return 1000.0; });
    int frame = 0;
    for (auto _ : state) {
        // Something other than the levels changes each frame: the whole tree is rebuilt.
        model->setStandby(++frame % 2 == 0);
        cairo_set_source_rgb(s.cr, 0.04, 0.08, 0.15);
        cairo_paint(s.cr);
        host.view().draw(s.cr);
        cairo_surface_flush(s.surface);
    }
}

void BM_PanelLevelsTick(benchmark::State& state) {
    Surface s;
    Platform::UI::RunLoop loop([] { return 0.0; });
    auto model = busyModel();
    MonitorPluginHost host(model, loop, [] { return 1000.0; });
    double phase = 0;
    host.view().draw(s.cr);  // the first frame, laid out
    for (auto _ : state) {
        phase += 0.1;
        const auto peak = static_cast<float>(0.5 + 0.5 * std::sin(phase));
        model->updateLevels(peak, peak * 0.7f, 1.0 / 30);
        // As the window does: only the area the levels changed is drawn again.
        if (const auto damage = host.view().damage()) {
            cairo_save(s.cr);
            cairo_rectangle(s.cr, damage->x, damage->y, damage->width, damage->height);
            cairo_clip(s.cr);
            cairo_set_source_rgb(s.cr, 0.04, 0.08, 0.15);
            cairo_paint(s.cr);
            host.view().drawDamage(s.cr);
            cairo_restore(s.cr);
        }
        cairo_surface_flush(s.surface);
    }
}

BENCHMARK(BM_FillSurface)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PanelFullFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PanelLevelsTick)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios({{"BM_PanelFullFrame", "BM_FillSurface"},
                          {"BM_PanelLevelsTick", "BM_FillSurface"}});
    benchmark::Shutdown();
    return 0;
}
