#pragma once

#include "network/acceleration_manager.h"
#include "support/test_acceleration_service.h"
#include "support/test_certificate_authority.h"
#include "support/test_relay_node.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// An acceleration manager of its own wired to real peers on 127.0.0.1: a private CA, the acceleration
// service and a few relay nodes (all in its node list, all expecting the token the service issues).
// The manager trusts the CA, holds a portal session the service accepts, and gives up on a silent
// node after nodeTimeoutMs instead of 9 s. With Manager::Instance it configures the process-wide
// manager instead, for code that asks AccelerationManager::instance(); it is switched off, without
// a portal session and back on the built-in service and time-out when the bed goes.
//
//     AccelerationTestBed bed;
//     QVERIFY2(bed.start(&error), qPrintable(error));
//     QVERIFY2(bed.enable(&error), qPrintable(error));           // node list, token, probes, on
//     const Remote routed = bed.manager().route(remote);          // 127.0.0.1:<listener>
//     bed.relayOf(bed.manager().nodes().first())->setBehaviour(TestRelayNode::Behaviour::Refuse);
class AccelerationTestBed
{
public:
    enum class Manager { Own, Instance };

    static constexpr const char* kCookie = "vantrel_session=portal-cookie-1";
    static constexpr const char* kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0.c2lnbmF0dXJl";
    static constexpr const char* kToken = "accel-token-5f2c";
    static constexpr int kNodeTimeoutMs = 3000;

    explicit AccelerationTestBed(int relayCount = 3, Manager manager = Manager::Own);
    ~AccelerationTestBed();

    bool start(QString* error);
    // checkAvailability, waits for readyToEnable, then enableAcceleration.
    bool enable(QString* error);

    AccelerationManager& manager() { return *m_manager; }
    TestCertificateAuthority& ca() { return m_ca; }
    TestAccelerationService& service() { return *m_service; }
    TestRelayNode& relay(int index) { return *m_relays.at(static_cast<size_t>(index)); }
    int relayCount() const { return static_cast<int>(m_relays.size()); }
    // The relay behind a node of the manager's list; null when none listens on its port.
    TestRelayNode* relayOf(const AccelerationNode& node);
    // Sets every relay's token, as the service's token changes.
    void setRelayToken(const QByteArray& token);
    // The node list of all relays in order, ids "hk1", "hk2", …
    void publishRelays();

private:
    TestCertificateAuthority m_ca;
    std::unique_ptr<TestAccelerationService> m_service;
    std::vector<std::unique_ptr<TestRelayNode>> m_relays;
    std::unique_ptr<AccelerationManager> m_ownManager;
    AccelerationManager* m_manager;
    int m_relayCount;
};
