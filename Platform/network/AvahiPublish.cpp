/*
 * Publishes a service through an Avahi entry group and reports its registration and failures on
 * the caller's queue. makeAvahiRegistration builds a session that holds the group and returns a
 * registration that owns the handlers; the session refers to them only weakly. connected() fills
 * and commits the group, and groupChanged() later learns whether the name was established,
 * collided or failed. Destroying the registration silences the handlers first, then stops the
 * session under PollLock.
 */
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/network/AvahiCore.h"

namespace Platform::Avahi {

// MARK: registration

namespace {

struct RegistrationReports {
    DNSSD::RegistrationHandler onChange;
    DNSSD::FailureHandler onFailure;
    // Atomic because the registration's destructor sets it on its own thread while jobs on the
    // queue read it.
    std::atomic<bool> withdrawn{false};
};

// One service published through the daemon, renamed on conflicts; published again whenever
// the daemon comes back. Reports `add` once established, `remove` when the daemon withdrew it.
class PublishSession final : public Session {
  public:
    PublishSession(NWListener::Service service, StringList txt, std::uint16_t port,
                   std::shared_ptr<DispatchQueue> queue, std::weak_ptr<RegistrationReports> reports)
        : service_(std::move(service)),
          txt_(std::move(txt)),
          port_(port),
          queue_(std::move(queue)),
          reports_(std::move(reports)),
          name_(service_.name.value_or("")) {}

    ~PublishSession() override { freeGroup(); }

    // Does nothing while the group already holds the service, so it can be called again on each
    // client state. A name chosen by an earlier rename is kept for the next publication.
    void connected(AvahiClient* client, AvahiClientState state) override {
        if (stopped_) return;
        if (state != AVAHI_CLIENT_S_RUNNING) {
            // The host name is being (re)established: publish again once it is.
            if (group_ != nullptr) avahi_entry_group_reset(group_);
            withdrawn();
            return;
        }
        // A group that failed is replaced here rather than reused; freeGroup() also clears
        // broken_.
        if (broken_) freeGroup();
        if (group_ == nullptr) {
            // Avahi hands `this` back to groupChanged() as userdata, so the group must be freed
            // before the session goes away.
            group_ = avahi_entry_group_new(client, groupChanged, this);
            if (group_ == nullptr) {
                reportFailure(dnsError(avahi_client_errno(client)));
                return;
            }
        }
        // A group with entries is already published or on its way; adding the service again would
        // duplicate it.
        if (!avahi_entry_group_is_empty(group_)) return;
        if (name_.empty()) {
            const char* host = avahi_client_get_host_name(client);
            if (host == nullptr) {
                reportFailure(dnsError(avahi_client_errno(client)));
                return;
            }
            name_ = host;
        }
        // Without an answer the previous value stays, at first "local". It only completes the
        // reported endpoint; the service itself is published with its own domain or none.
        if (const char* domain = avahi_client_get_domain_name(client)) domain_ = domain;
        addService();
    }

    void disconnected(int avahiError) override {
        if (stopped_) return;
        // With the group gone, the next connected() creates a new one and publishes afresh.
        freeGroup();
        withdrawn();
        reportFailure(dnsError(avahiError));
    }

    void shutDown() override {
        if (stopped_) return;
        // Must come before stopped_ is set, because disconnected() returns at once on a stopped
        // session and neither the removal nor the failure would be reported.
        disconnected(AVAHI_ERR_NO_DAEMON);
        stopped_ = true;
    }

    // By the owner: the service is withdrawn and nothing more is reported.
    void stop() {
        // From here on the client and group callbacks return early, so no report follows the
        // withdrawal.
        stopped_ = true;
        freeGroup();
    }

  private:
    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto& self = *static_cast<PublishSession*>(userdata);
        // The first call may come from inside avahi_entry_group_new.
        if (self.stopped_ || self.group_ != group) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self.established_ = true;
                // Forgetting the last failure lets the same error be reported again if it comes
                // back after this success.
                self.failure_.reset();
                self.report({NWListener::RegistrationChange::Kind::add, self.endpoint()});
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host has the name: take the next one.
                self.withdrawn();
                // Only after withdrawn(), which builds its endpoint from name_: an established
                // "Desk" is reported removed as "Desk", then becomes "Desk #2" and is added under
                // that name.
                self.rename();
                // Empties the group so that addService() can fill it with the new name; the old
                // entry would otherwise remain in it.
                avahi_entry_group_reset(group);
                self.addService();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE: {
                const int error = avahi_client_errno(avahi_entry_group_get_client(group));
                // The loss of the daemon is left to disconnected(), which frees the group and
                // reports both the removal and the error.
                if (dnssdErrorFromAvahi(error) == DNSSDError::serviceNotRunning) break;
                // Freed by the next attempt, outside Avahi's call into this group.
                self.broken_ = true;
                self.withdrawn();
                self.reportFailure(dnsError(error));
                break;
            }
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    // Needs a group that is empty and a name that is not. Success is silent here: the `add` report
    // waits until groupChanged() sees the group established.
    void addService() {
        // A name taken on this host is refused at once; a bounded number of renames.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int added = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                service_.type.c_str(), service_.domain ? service_.domain->c_str() : nullptr,
                nullptr, port_, txt_.get());
            if (added == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            // A failed add skips the commit and carries its own error on, so both steps share one
            // report. A negative value means failure in either.
            const int committed = added < 0 ? added : avahi_entry_group_commit(group_);
            if (committed < 0) reportFailure(dnsError(committed));
            return;
        }
        // Reached after 100 refusals in a row, each followed by a rename.
        reportFailure(NWError::dns(DNSSDError::nameConflict));
    }

    void rename() { name_ = takeAvahiString(avahi_alternative_service_name(name_.c_str())); }

    NWEndpoint endpoint() const {
        return NWEndpoint::service(name_, service_.type, service_.domain.value_or(domain_));
    }

    // Reports a removal only if an `add` went before it, so the two kinds alternate. A collision
    // before the service was ever established therefore reports nothing.
    void withdrawn() {
        if (!established_) return;
        established_ = false;
        report({NWListener::RegistrationChange::Kind::remove, endpoint()});
    }

    void freeGroup() {
        if (group_ != nullptr) avahi_entry_group_free(group_);
        group_ = nullptr;
        broken_ = false;
    }

    // The job captures the weak pointer and not the session, so it may run after the session is
    // gone. It delivers only if the handlers still exist and the registration has not been
    // withdrawn by then.
    template <class Deliver>
    void post(Deliver deliver) {
        queue_->async([reports = reports_, deliver = std::move(deliver)] {
            const auto held = reports.lock();
            if (held && !held->withdrawn) deliver(*held);
        });
    }

    void report(NWListener::RegistrationChange change) {
        post([change = std::move(change)](RegistrationReports& reports) {
            if (reports.onChange) reports.onChange(change);
        });
    }

    // Once for as long as it lasts: a daemon that stays away is one failure.
    void reportFailure(NWError error) {
        // Compares with the last reported error only: two disconnections with -65563 in a row give
        // one report, but a different error between them makes it three.
        if (failure_ == error) return;
        failure_ = error;
        post([error = std::move(error)](RegistrationReports& reports) {
            if (reports.onFailure) reports.onFailure(error);
        });
    }

    const NWListener::Service service_;
    const StringList txt_;
    const std::uint16_t port_;
    const std::shared_ptr<DispatchQueue> queue_;
    const std::weak_ptr<RegistrationReports> reports_;
    std::string name_;  // after renames; the host's name when the service has none
    std::string domain_ = "local";
    AvahiEntryGroup* group_ = nullptr;
    std::optional<NWError> failure_;  // as last reported, until established again
    bool established_ = false;
    bool broken_ = false;
    bool stopped_ = false;
};

class AvahiRegistration final : public DNSSD::Registration {
  public:
    AvahiRegistration(std::shared_ptr<AvahiDNSSD::Core> core,
                      std::shared_ptr<PublishSession> session,
                      std::shared_ptr<RegistrationReports> reports)
        : core_(std::move(core)), session_(std::move(session)), reports_(std::move(reports)) {}

    ~AvahiRegistration() override {
        // Set before waiting for the lock, so jobs already queued deliver nothing from this point,
        // even if one holds the reports alive. A handler that has already begun may still finish.
        reports_->withdrawn = true;
        if (session_ == nullptr) return;
        PollLock lock(*core_);
        // Frees the group while the lock is held; the session's destructor, which may run after
        // the lock is released, then finds no group to free.
        session_->stop();
        core_->remove(session_.get());
    }
    AvahiRegistration(const AvahiRegistration&) = delete;
    AvahiRegistration& operator=(const AvahiRegistration&) = delete;

  private:
    const std::shared_ptr<AvahiDNSSD::Core> core_;
    const std::shared_ptr<PublishSession> session_;  // none when nothing could be published
    const std::shared_ptr<RegistrationReports> reports_;
};

}  // namespace

std::unique_ptr<DNSSD::Registration> makeAvahiRegistration(std::shared_ptr<AvahiDNSSD::Core> core,
                                                           const NWListener::Service& service,
                                                           std::uint16_t port,
                                                           std::shared_ptr<DispatchQueue> queue,
                                                           DNSSD::RegistrationHandler onChange,
                                                           DNSSD::FailureHandler onFailure) {
    auto reports = std::make_shared<RegistrationReports>();
    reports->onChange = std::move(onChange);
    reports->onFailure = std::move(onFailure);
    auto txt = stringListFromWire(service.txtRecord);
    if (!txt) {
        // The caller gets its error on the queue, not from inside this call. This job holds the
        // handlers strongly, so the withdrawn flag alone keeps it quiet if the registration is
        // destroyed first.
        queue->async([reports, error = txt.error()] {
            if (!reports->withdrawn && reports->onFailure) reports->onFailure(error);
        });
        return std::make_unique<AvahiRegistration>(core, nullptr, std::move(reports));
    }
    auto session =
        std::make_shared<PublishSession>(service, std::move(*txt), port, std::move(queue), reports);
    {
        PollLock lock(*core);
        if (core->closed) {
            // A closed core takes no new session. The caller still receives a registration, and
            // serviceNotRunning arrives through the failure handler.
            session->shutDown();
        } else {
            core->add(session);
        }
    }
    return std::make_unique<AvahiRegistration>(core, std::move(session), std::move(reports));
}

}  // namespace Platform::Avahi
