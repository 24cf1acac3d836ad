// SPDX-License-Identifier: ISC
// The scenario's objects on the router's bus: each registered through the
// router's libubus, its status calls answered step by step as the scenario
// says (replies, delays, a final status, silence); and the objects of the
// router's interface service, learned by asking them as the probe does.
#include <algorithm>
#include <cstring>

#include "events.h"
#include "objectd.h"
#include "probe_facts.h"
#include "wire.h"

namespace objectd {

namespace {

Server *theServer = nullptr;

int onStatus(ubus_context *, ubus_object *obj, ubus_request_data *req, const char *, blob_attr *) {
    for (auto &s : theServer->served)
        if (&s->object == obj)
            return theServer->call(*s, req);
    return UBUS_STATUS_NOT_FOUND;
}

ubus_method statusMethod() {
    ubus_method m{};
    m.name = "status";
    m.handler = onStatus;
    return m;
}

const ubus_method kStatus[] = {statusMethod()};

void onStep(uloop_timeout *t) {
    for (auto &a : theServer->answers)
        if (&a->timer == t)
            return theServer->play(*a);
}

// A reply's fields as the blob the library wraps into its DATA message.
void putFields(blob_buf &b, const std::vector<uint8_t> &fields) {
    blob_buf_init(&b, 0);
    blob_put_raw(&b, fields.data(), static_cast<unsigned>(fields.size()));
}

std::string hexOf(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

struct Learned {
    std::vector<std::pair<std::string, uint32_t>> objects;
};

void onFound(ubus_context *, ubus_object_data *obj, void *priv) {
    static_cast<Learned *>(priv)->objects.emplace_back(obj->path, obj->id);
}

void onData(ubus_request *req, int, blob_attr *msg) {
    auto *fields = static_cast<std::vector<uint8_t> *>(req->priv);
    const uint8_t *p = static_cast<const uint8_t *>(blob_data(msg));
    fields->assign(p, p + blob_len(msg));
}

} // namespace

bool Server::serve(std::string &why) {
    theServer = this;
    for (const sim::Object &o : sc.objects) {
        served.emplace_back(new Served);
        Served &s = *served.back();
        s.obj = &o;
        s.name = o.path;
        s.type.name = s.name.c_str();
        s.type.methods = o.hasStatus ? kStatus : nullptr;
        s.type.n_methods = o.hasStatus ? 1 : 0;
        s.object.name = s.name.c_str();
        s.object.type = &s.type;
        s.object.methods = s.type.methods;
        s.object.n_methods = s.type.n_methods;
        int rc = ubus_add_object(objects, &s.object);
        if (rc != UBUS_STATUS_OK) {
            why = "cannot register " + o.path + " on the bus: " + ubus_strerror(rc);
            return false;
        }
        known.push_back({o.path, s.object.id});
    }
    return true;
}

int Server::call(Served &s, ubus_request_data *req) {
    std::unique_ptr<Answer> a(new Answer);
    ubus_defer_request(objects, req, &a->req);
    a->start = wire::monotonicMs();
    a->timer.cb = onStep;
    int64_t at = 0;
    // the reader ends every answer with its final status (0 when none is
    // given) or silence
    for (const sim::Action &step : s.obj->status) {
        if (step.kind == sim::Action::DELAY) {
            at += step.ms;
        } else if (step.kind == sim::Action::SILENT) {
            trace(SIM_EV_SILENCE, "the object server: " + s.obj->path + " answers no more: no final status will come");
            break;
        } else {
            a->steps.emplace_back(at, &step);
        }
    }
    answers.push_back(std::move(a));
    play(*answers.back());
    return 0;
}

void Server::play(Answer &a) {
    int64_t since = wire::monotonicMs() - a.start;
    while (a.next < a.steps.size() && a.steps[a.next].first <= since) {
        const sim::Action &step = *a.steps[a.next++].second;
        if (step.kind == sim::Action::STATUS) {
            ubus_complete_deferred_request(objects, &a.req, step.code);
        } else {
            blob_buf b{};
            putFields(b, step.bytes);
            ubus_send_reply(objects, &a.req, b.head);
            blob_buf_free(&b);
        }
    }
    if (a.next < a.steps.size())
        uloop_timeout_set(&a.timer, static_cast<int>(a.steps[a.next].first - since));
}

bool Server::learnService(const std::string &file, double seconds, std::string &why) {
    int64_t until = wire::monotonicMs() + static_cast<int64_t>(seconds * 1000);
    uint32_t id = 0;
    while (ubus_lookup_id(objects, "network.interface", &id) != UBUS_STATUS_OK) {
        if (wire::monotonicMs() > until) {
            why = "the interface service put no network.interface on the bus";
            return false;
        }
        usleep(20000);
    }
    // answered once the service has read its configuration
    blob_buf b{};
    blob_buf_init(&b, 0);
    int left = static_cast<int>(std::max<int64_t>(1, until - wire::monotonicMs()));
    if (ubus_invoke(objects, id, "dump", b.head, nullptr, nullptr, left) != UBUS_STATUS_OK) {
        why = "the interface service did not answer network.interface's dump";
        blob_buf_free(&b);
        return false;
    }
    Learned learned;
    ubus_lookup(objects, "network.interface.*", onFound, &learned);
    std::sort(learned.objects.begin(), learned.objects.end());
    // what each answers, as a scenario's objects say it
    std::string text;
    for (const auto &o : learned.objects) {
        std::vector<uint8_t> fields;
        int rc = ubus_invoke(objects, o.second, WANPROBE_METHOD, b.head, onData, &fields, WANPROBE_STATUS_TIMEOUT_MS);
        text += "[object " + o.first + "]\n";
        if (!fields.empty())
            text += "reply-raw " + hexOf(fields) + "\n";
        text += "status " + std::to_string(rc) + "\n";
        known.push_back({o.first, o.second});
    }
    blob_buf_free(&b);
    FILE *f = std::fopen(file.c_str(), "w");
    bool ok = f != nullptr && std::fputs(text.c_str(), f) >= 0;
    if (f != nullptr && std::fclose(f) != 0)
        ok = false;
    if (!ok)
        why = "cannot write " + file;
    return ok;
}

} // namespace objectd
