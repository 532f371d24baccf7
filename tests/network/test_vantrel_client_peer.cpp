// VantrelClient against a portal web site of its own on 127.0.0.1 (TestPortalSite, real HTTPS with
// the private CA): sign-in by phone and e-mail, paging over product groups, detail pages in HTML and
// JSON, the session it leaves behind, and portals that answer badly or not at all.

#include "network/vantrel_client.h"
#include "support/private_memory.h"
#include "support/test_certificate_authority.h"
#include "support/test_portal_site.h"

#include <QDateTime>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <memory>

namespace {

// Bounds for waiting on the client; a run that needs them has failed anyway.
constexpr int kWaitMs = 30000;
// What a client that kept a 64 MiB page, or a page per server of an endless list, would exceed.
constexpr qint64 kAllowedGrowth = 48LL * 1024 * 1024;

const QString kPhone = QString::fromLatin1(TestPortalSite::kPhone);
const QString kEmail = QString::fromLatin1(TestPortalSite::kEmail);
const QString kPassword = QString::fromLatin1(TestPortalSite::kPassword);

bool isLinux(const QString& os)
{
    return os.contains(QLatin1String("centos"), Qt::CaseInsensitive);
}

QString remarkDate(const TestPortalSite::Server& server)
{
    // JSON pages carry the date as a timestamp of local midnight, shown with its time.
    return server.json ? server.dueDate + QStringLiteral(" 00:00") : server.dueDate;
}

// The client with one spy per signal.
struct Session
{
    VantrelClient client;
    QSignalSpy prepared{&client, &VantrelClient::prepared};
    QSignalSpy captcha{&client, &VantrelClient::captchaReady};
    QSignalSpy failed{&client, &VantrelClient::failed};
    QSignalSpy finished{&client, &VantrelClient::syncFinished};

    Session(const TestPortalSite& site, const TestCertificateAuthority& ca)
    {
        client.setBaseUrl(site.baseUrl(), ca.caCertificates());
    }
    QString lastFailure() const { return failed.isEmpty() ? QString() : failed.constLast().at(0).toString(); }
    QList<Remote> remotes() const
    {
        return finished.isEmpty() ? QList<Remote>() : finished.constLast().at(3).value<QList<Remote>>();
    }
    // Waits until the client is prepared or failed, or ended its run.
    [[nodiscard]] bool waitPrepared()
    {
        const qsizetype before = prepared.size() + failed.size();
        return QTest::qWaitFor([&] { return prepared.size() + failed.size() > before; }, kWaitMs);
    }
    [[nodiscard]] bool waitEnd()
    {
        const qsizetype before = finished.size() + failed.size();
        return QTest::qWaitFor([&] { return finished.size() + failed.size() > before; }, kWaitMs);
    }
};

} // namespace

class TestVantrelClientPeer : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestCertificateAuthority> m_ca;
    std::unique_ptr<TestPortalSite> m_site;

    // Phone sign-in with the code on the latest captcha; true once syncFinished or failed came.
    [[nodiscard]] bool signInByPhone(Session& session)
    {
        session.client.prepareLogin(kPhone);
        if (!session.waitPrepared() || session.prepared.isEmpty())
            return false;
        session.client.login(kPhone, kPassword, m_site->captchaCode());
        return session.waitEnd();
    }

    // The site saw only GETs and the sign-in form, and refused nothing.
    void verifyReadOnly()
    {
        int posts = 0;
        for (const TestPortalSite::Request& request : m_site->requests()) {
            if (request.method == "POST") {
                ++posts;
                QCOMPARE(request.path(), QStringLiteral("/login"));
            } else {
                QCOMPARE(request.method, QByteArray("GET"));
            }
        }
        QCOMPARE(posts, m_site->signIns());
        QCOMPARE(m_site->refusedRequests(), 0);
    }

    void verifyRecord(const Remote& remote, const TestPortalSite::Server& server)
    {
        const bool linux_ = isLinux(server.os);
        QCOMPARE(remote.id, QStringLiteral("vantrel-") + server.id);
        QCOMPARE(remote.group_id, QStringLiteral("vantrel-vantrelnet"));
        QCOMPARE(remote.source_type, QStringLiteral("vantrel"));
        QCOMPARE(remote.name, server.name);
        QCOMPARE(remote.host, server.ip);
        QCOMPARE(remote.protocol, linux_ ? QStringLiteral("ssh") : QStringLiteral("rdp"));
        QCOMPARE(remote.port, server.port > 0 ? server.port : (linux_ ? 22 : 3389));
        QCOMPARE(remote.legacy_rdp_security, !linux_);
        QCOMPARE(remote.username, server.username);
        QCOMPARE(remote.password, server.password);
        QVERIFY2(remote.remark.startsWith(QStringLiteral("到期时间：") + remarkDate(server)),
                 qPrintable(remote.remark));
        QCOMPARE(remote.created_at.date(), QDate(2025, 6, 1));
        QCOMPARE(remote.access_scope, QStringLiteral("owner"));
    }

    // A failure message of the portal run, which names the portal's address.
    QString atServer(const QString& message) const
    {
        return message +
               QStringLiteral("（服务器：%1）")
                   .arg(m_site->baseUrl().toDisplayString(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash));
    }

private slots:
    void initTestCase()
    {
        const QString reason = TestCertificateAuthority::unavailableReason();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        qRegisterMetaType<QList<Remote>>();
        m_ca = std::make_unique<TestCertificateAuthority>();
        QString error;
        QVERIFY2(m_ca->create(&error), qPrintable(error));
    }

    void init()
    {
        m_site = std::make_unique<TestPortalSite>(*m_ca);
        QString error;
        QVERIFY2(m_site->start(&error), qPrintable(error));
    }

    void cleanup() { m_site.reset(); }

    void phoneSignInShowsTheCaptchaAndSendsThePhoneForm()
    {
        m_site->setServers(TestPortalSite::generateServers(3));
        Session session(*m_site, *m_ca);
        session.client.prepareLogin(QStringLiteral("  ") + kPhone + QStringLiteral(" "));
        QVERIFY(session.waitPrepared());
        QCOMPARE(session.failed.size(), 0);
        QCOMPARE(session.prepared.constLast().at(0).toBool(), true);
        QVERIFY(session.client.isPhoneMode());
        // The image is the one the site drew: a PNG a person can read the code from.
        QCOMPARE(session.captcha.size(), 1);
        const QImage image = QImage::fromData(session.captcha.constLast().at(0).toByteArray());
        QVERIFY(!image.isNull());
        QVERIFY(image.width() > 20 && image.height() > 10);
        QCOMPARE(m_site->requestCount("GET", QStringLiteral("/verify")), 1);
        for (const TestPortalSite::Request& request : m_site->requests()) {
            if (request.path() != QLatin1String("/verify"))
                continue;
            const QUrlQuery query(QUrl(QString::fromLatin1(request.target)).query());
            QCOMPARE(query.queryItemValue(QStringLiteral("name")),
                     QStringLiteral("allow_login_phone_captcha"));
            bool numeric = false;
            QVERIFY(query.queryItemValue(QStringLiteral("_")).toLongLong(&numeric) > 0 && numeric);
        }

        session.client.login(kPhone, kPassword,
                             QStringLiteral(" ") + m_site->captchaCode() + QStringLiteral(" "));
        QVERIFY(session.waitEnd());
        QVERIFY2(session.failed.isEmpty(), qPrintable(session.lastFailure()));
        const QList<QVariant> finished = session.finished.constLast();
        QCOMPARE(finished.at(0).toString(), QString::fromLatin1(TestPortalSite::kUserId));
        QCOMPARE(finished.at(1).toString(), QString::fromUtf8(TestPortalSite::kUserName));
        QCOMPARE(finished.at(2).toString(), kPhone);
        QCOMPARE(session.remotes().size(), 3);
        QVERIFY(!session.client.isBusy());

        // The form as a browser sends it, in field order.
        QCOMPARE(m_site->signIns(), 1);
        const TestPortalSite::Request* post = nullptr;
        for (const TestPortalSite::Request& request : m_site->requests()) {
            if (request.method == "POST")
                post = &request;
        }
        QVERIFY(post);
        QCOMPARE(post->target, QByteArray("/login?action=phone"));
        QCOMPARE(post->header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        const QUrlQuery form(QString::fromUtf8(post->body));
        QStringList names;
        for (const auto& item : form.queryItems())
            names.append(item.first);
        QCOMPARE(names,
                 QStringList({QStringLiteral("token"), QStringLiteral("phone_code"), QStringLiteral("phone"),
                              QStringLiteral("captcha"), QStringLiteral("password")}));
        QCOMPARE(form.queryItemValue(QStringLiteral("phone_code"), QUrl::FullyDecoded),
                 QStringLiteral("+86"));
        QCOMPARE(form.queryItemValue(QStringLiteral("captcha"), QUrl::FullyDecoded), m_site->captchaCode());
        // Every request names the program; the sign-in form (and the redirect it follows) asks for
        // pages, the reading requests for pages, JSON and images.
        for (const TestPortalSite::Request& request : m_site->requests()) {
            QCOMPARE(request.header("User-Agent"), QByteArray("NIMBARA/1.2.0 Vantrel read-only sync"));
            if (request.method == "POST")
                QCOMPARE(request.header("Accept"), QByteArray("text/html,application/xhtml+xml"));
            else if (request.path() != QLatin1String("/clientarea"))
                QCOMPARE(request.header("Accept"),
                         QByteArray("text/html,application/json,image/*;q=0.9,*/*;q=0.8"));
        }
        QVERIFY(session.client.cookieHeader().contains(QByteArray(TestPortalSite::kSessionCookie) + '='));
        verifyReadOnly();
    }

    void emailSignInNeedsNoCaptcha()
    {
        m_site->setServers(TestPortalSite::generateServers(2));
        Session session(*m_site, *m_ca);
        session.client.prepareLogin(kEmail);
        QVERIFY(session.waitPrepared());
        QCOMPARE(session.prepared.size(), 1);
        QCOMPARE(session.prepared.constLast().at(0).toBool(), false);
        QVERIFY(!session.client.isPhoneMode());
        QCOMPARE(session.captcha.size(), 0);

        session.client.login(kEmail, kPassword, QString());
        QVERIFY(session.waitEnd());
        QVERIFY2(session.failed.isEmpty(), qPrintable(session.lastFailure()));
        QCOMPARE(session.finished.constLast().at(2).toString(), kEmail);
        QCOMPARE(m_site->requestCount("GET", QStringLiteral("/verify")), 0);
        for (const TestPortalSite::Request& request : m_site->requests()) {
            if (request.method != "POST")
                continue;
            QCOMPARE(request.target, QByteArray("/login?action=email"));
            const QUrlQuery form(QString::fromUtf8(request.body));
            QCOMPARE(form.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded), kEmail);
            QVERIFY(!form.hasQueryItem(QStringLiteral("phone_code")));
            QVERIFY(!form.hasQueryItem(QStringLiteral("captcha")));
        }
        verifyReadOnly();
    }

    void refusedSignInShowsThePortalsMessageAndRetries_data()
    {
        QTest::addColumn<bool>("inlinePage");
        QTest::newRow("redirect back to the sign-in page") << false;
        QTest::newRow("sign-in page answered with 200") << true;
    }
    void refusedSignInShowsThePortalsMessageAndRetries()
    {
        QFETCH(bool, inlinePage);
        m_site->setServers(TestPortalSite::generateServers(4));
        m_site->setRotateTokens(true);
        m_site->setFailureInline(inlinePage);
        Session session(*m_site, *m_ca);
        session.client.prepareLogin(kPhone);
        QVERIFY(session.waitPrepared());
        QCOMPARE(session.captcha.size(), 1);
        const QString firstCode = m_site->captchaCode();
        QString wrong = firstCode;
        wrong[0] = QChar(u'0' + (firstCode.at(0).digitValue() + 1) % 10);

        session.client.login(kPhone, kPassword, wrong);
        QVERIFY(QTest::qWaitFor([&] { return !session.failed.isEmpty() && session.captcha.size() >= 2; },
                                kWaitMs));
        QCOMPARE(session.lastFailure(), QStringLiteral("图片验证码错误"));
        QCOMPARE(session.finished.size(), 0);
        QCOMPARE(m_site->captchasDrawn(), 2);

        // A new form token and image: the right code now signs in.
        session.client.login(kPhone, kPassword, m_site->captchaCode());
        QVERIFY(session.waitEnd());
        QCOMPARE(session.failed.size(), 1);
        QCOMPARE(session.finished.size(), 1);
        QCOMPARE(session.remotes().size(), 4);

        // A wrong password in e-mail mode: the portal's words again, no captcha asked for.
        Session email(*m_site, *m_ca);
        email.client.prepareLogin(kEmail);
        QVERIFY(email.waitPrepared());
        email.client.login(kEmail, QStringLiteral("wrong-password"), QString());
        QVERIFY(email.waitEnd());
        QCOMPARE(email.lastFailure(), QStringLiteral("邮箱或密码错误"));
        QCOMPARE(email.finished.size(), 0);
        QCOMPARE(email.captcha.size(), 0);
        QCOMPARE(m_site->signIns(), 3);
        verifyReadOnly();
    }

    void signInBeforeThePageWasReadIsRefused()
    {
        Session session(*m_site, *m_ca);
        session.client.login(kPhone, kPassword, QStringLiteral("1234"));
        QVERIFY(QTest::qWaitFor([&] { return !session.failed.isEmpty(); }, kWaitMs));
        QCOMPARE(session.lastFailure(), QStringLiteral("登录会话尚未准备好，请等待图片验证码加载完成。"));
        QCOMPARE(m_site->signIns(), 0);
    }

    void readsEveryServerOverGroupsAndPages()
    {
        // 30 servers in two groups, 4 to a page whatever "limit" says, each page repeating the last
        // server of the one before, and past the end the last page again.
        const QList<TestPortalSite::Server> servers = TestPortalSite::generateServers(30, 2);
        m_site->setServers(servers);
        m_site->setPageSize(4);
        m_site->setPageOverlap(1);
        m_site->setRepeatLastPage(true);
        Session session(*m_site, *m_ca);
        QVERIFY(signInByPhone(session));
        QVERIFY2(session.failed.isEmpty(), qPrintable(session.lastFailure()));

        const QList<Remote> remotes = session.remotes();
        QCOMPARE(remotes.size(), servers.size());
        QHash<QString, Remote> byId;
        for (const Remote& remote : remotes)
            byId.insert(remote.id, remote);
        QCOMPARE(byId.size(), servers.size());
        for (const TestPortalSite::Server& server : servers) {
            QVERIFY2(byId.contains(QStringLiteral("vantrel-") + server.id), qPrintable(server.id));
            verifyRecord(byId.value(QStringLiteral("vantrel-") + server.id), server);
        }

        // Each group: pages 1-4 bring new servers, page 5 repeats page 4 and ends the group.
        QCOMPARE(m_site->requestCount("GET", QStringLiteral("/service")), 10);
        QSet<QString> groupsAsked;
        for (const TestPortalSite::Request& request : m_site->requests()) {
            if (request.path() != QLatin1String("/service"))
                continue;
            const QUrlQuery query(QUrl(QString::fromLatin1(request.target)).query());
            QCOMPARE(query.queryItemValue(QStringLiteral("limit")), QStringLiteral("100"));
            QVERIFY(query.queryItemValue(QStringLiteral("page")).toInt() >= 1);
            groupsAsked.insert(query.queryItemValue(QStringLiteral("groupid")));
        }
        QCOMPARE(groupsAsked, QSet<QString>({QStringLiteral("1"), QStringLiteral("2")}));
        // Every detail page once.
        QCOMPARE(m_site->requestCount("GET", QStringLiteral("/servicedetail")), servers.size());
        verifyReadOnly();
    }

    void oneUnreadableDetailPageCancelsTheImport()
    {
        const QList<TestPortalSite::Server> servers = TestPortalSite::generateServers(30, 2);
        m_site->setServers(servers);
        m_site->setFailingDetail(servers.at(17).id);
        Session session(*m_site, *m_ca);
        QVERIFY(signInByPhone(session));
        QCOMPARE(session.lastFailure(),
                 atServer(QStringLiteral("有 1 台服务器详情读取失败，本次未更新本机列表，以免误删旧数据。")));
        QCOMPARE(session.finished.size(), 0);
        QCOMPARE(session.failed.size(), 1);
        verifyReadOnly();
    }

    void serverWithoutAddressCancelsTheImport()
    {
        // Neither the index row nor the detail page shows an address: importing it would wipe the
        // address stored for that server before.
        QList<TestPortalSite::Server> servers = TestPortalSite::generateServers(6, 2);
        servers[4].ip.clear();
        m_site->setServers(servers);
        Session session(*m_site, *m_ca);
        QVERIFY(signInByPhone(session));
        QCOMPARE(session.lastFailure(),
                 atServer(QStringLiteral("有 1 台服务器详情读取失败，本次未更新本机列表，以免误删旧数据。")));
        QCOMPARE(session.finished.size(), 0);
        verifyReadOnly();
    }

    void jwtFromThePortal_data()
    {
        QTest::addColumn<int>("place");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("expected");
        const QByteArray good = "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjEwMDIzNH0.c2lnbmF0dXJl";
        const QString goodText = QString::fromLatin1(good);
        QTest::newRow("cookie") << int(TestPortalSite::JwtPlace::Cookie) << good << goodText;
        QTest::newRow("header") << int(TestPortalSite::JwtPlace::Header) << "Bearer " + good << goodText;
        QTest::newRow("script") << int(TestPortalSite::JwtPlace::Script) << good << goodText;
        QTest::newRow("header null") << int(TestPortalSite::JwtPlace::Header) << QByteArray("Bearer null")
                                     << QString();
        QTest::newRow("short cookie")
            << int(TestPortalSite::JwtPlace::Cookie) << QByteArray("abc.def.ghi") << QString();
        QTest::newRow("short script")
            << int(TestPortalSite::JwtPlace::Script) << QByteArray("Bearer short-token") << QString();
    }
    void jwtFromThePortal()
    {
        QFETCH(int, place);
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        m_site->setServers(TestPortalSite::generateServers(2));
        m_site->addJwt(static_cast<TestPortalSite::JwtPlace>(place), value);
        Session session(*m_site, *m_ca);
        QVERIFY(signInByPhone(session));
        QVERIFY2(session.failed.isEmpty(), qPrintable(session.lastFailure()));
        QCOMPARE(session.client.jwt(), expected);
        const QByteArray cookies = session.client.cookieHeader();
        QVERIFY(cookies.contains(QByteArray(TestPortalSite::kSessionCookie) + '='));
        if (place == int(TestPortalSite::JwtPlace::Cookie))
            QVERIFY(cookies.contains("jwt=" + value));
        verifyReadOnly();
    }

    void badJwtCandidatesDoNotReplaceAGoodOne()
    {
        const QByteArray good = "eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjEwMDIzNX0.c2lnbmF0dXJl";
        m_site->setServers(TestPortalSite::generateServers(3));
        m_site->addJwt(TestPortalSite::JwtPlace::Cookie, good);
        m_site->addJwt(TestPortalSite::JwtPlace::Header, "Bearer null");
        m_site->addJwt(TestPortalSite::JwtPlace::Script, "undefined");
        Session session(*m_site, *m_ca);
        QVERIFY(signInByPhone(session));
        QVERIFY2(session.failed.isEmpty(), qPrintable(session.lastFailure()));
        QCOMPARE(session.client.jwt(), QString::fromLatin1(good));
    }

    void brokenPagesStillEndTheRun_data()
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("malformed HTML") << int(TestPortalSite::Fault::MalformedHtml);
        QTest::newRow("malformed JSON") << int(TestPortalSite::Fault::MalformedJson);
    }
    void brokenPagesStillEndTheRun()
    {
        // Detail pages cut off or nested past reason: each server keeps what the index row said.
        QFETCH(int, fault);
        QList<TestPortalSite::Server> servers = TestPortalSite::generateServers(12, 2);
        for (TestPortalSite::Server& server : servers)
            server.json = fault == int(TestPortalSite::Fault::MalformedJson);
        m_site->setServers(servers);
        m_site->setFault(static_cast<TestPortalSite::Fault>(fault));
        Session session(*m_site, *m_ca);
        QVERIFY(signInByPhone(session));
        QVERIFY2(session.failed.isEmpty(), qPrintable(session.lastFailure()));
        const QList<Remote> remotes = session.remotes();
        QCOMPARE(remotes.size(), servers.size());
        for (int i = 0; i < servers.size(); ++i) {
            const TestPortalSite::Server& server = servers.at(i);
            const auto found = std::find_if(remotes.begin(), remotes.end(), [&](const Remote& remote) {
                return remote.id == QStringLiteral("vantrel-") + server.id;
            });
            QVERIFY2(found != remotes.end(), qPrintable(server.id));
            QCOMPARE(found->name, server.name);
            QCOMPARE(found->host, server.ip);
            QCOMPARE(found->protocol, isLinux(server.os) ? QStringLiteral("ssh") : QStringLiteral("rdp"));
            QCOMPARE(found->remark, QStringLiteral("到期时间：") + server.dueDate);
        }
        verifyReadOnly();
    }

    void hostileIndexEndsTheRun_data()
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("64 MiB page") << int(TestPortalSite::Fault::HugeIndex);
        QTest::newRow("endless redirects") << int(TestPortalSite::Fault::EndlessRedirect);
    }
    void hostileIndexEndsTheRun()
    {
        QFETCH(int, fault);
        if (PrivateMemory::bytes() < 0)
            QSKIP("no /proc/self/smaps_rollup here");
        m_site->setServers(TestPortalSite::generateServers(3));
        m_site->setFault(static_cast<TestPortalSite::Fault>(fault));
        // The sign-in lands elsewhere: the index is the first to meet the fault.
        m_site->setSignInLanding("/home");
        Session session(*m_site, *m_ca);
        const qint64 before = PrivateMemory::bytes();
        QVERIFY(signInByPhone(session));
        const qint64 growth = PrivateMemory::bytes() - before;
        QCOMPARE(session.finished.size(), 0);
        QCOMPARE(session.lastFailure(),
                 atServer(QStringLiteral("Vantrelnet产品导航读取失败，本次未更新本机数据。")));
        QVERIFY2(growth < kAllowedGrowth, qPrintable(QString::number(growth)));
        QVERIFY(!session.client.isBusy());
        if (fault == int(TestPortalSite::Fault::EndlessRedirect))
            QCOMPARE(m_site->requestCount("GET", QStringLiteral("/clientarea")),
                     VantrelClient::kMaxRedirects + 1);
        verifyReadOnly();
    }

    void signInAnswerThatBreaksOffFails()
    {
        // The sign-in form is accepted, but the page it leads to never arrives: no session is proven.
        m_site->setServers(TestPortalSite::generateServers(3));
        m_site->setFault(TestPortalSite::Fault::EndlessRedirect);
        Session session(*m_site, *m_ca);
        QVERIFY(signInByPhone(session));
        QCOMPARE(session.lastFailure(), QStringLiteral("账号、密码或图片验证码不正确。"));
        QCOMPARE(session.finished.size(), 0);
        // Ready for another attempt: a fresh sign-in page and captcha.
        QVERIFY(QTest::qWaitFor([&] { return session.captcha.size() == 2; }, kWaitMs));
        QCOMPARE(m_site->signIns(), 1);
        verifyReadOnly();
    }

    void endlessListStopsAtTheServerCap()
    {
        if (PrivateMemory::bytes() < 0)
            QSKIP("no /proc/self/smaps_rollup here");
        m_site->setServers(TestPortalSite::generateServers(1));
        m_site->setFault(TestPortalSite::Fault::EndlessPaging);
        Session session(*m_site, *m_ca);
        const qint64 before = PrivateMemory::bytes();
        QVERIFY(signInByPhone(session));
        const qint64 growth = PrivateMemory::bytes() - before;
        QCOMPARE(session.finished.size(), 0);
        QVERIFY(!session.lastFailure().isEmpty());
        const int pages = m_site->requestCount("GET", QStringLiteral("/service"));
        QVERIFY2(pages <= VantrelClient::kMaxServers / 100 + 1, qPrintable(QString::number(pages)));
        QVERIFY2(growth < kAllowedGrowth, qPrintable(QString::number(growth)));
        verifyReadOnly();
    }

    void captchaThatIsNoImageIsStillHandedOver()
    {
        m_site->setFault(TestPortalSite::Fault::NonImageCaptcha);
        Session session(*m_site, *m_ca);
        session.client.prepareLogin(kPhone);
        QVERIFY(session.waitPrepared());
        QCOMPARE(session.failed.size(), 0);
        QCOMPARE(session.prepared.constLast().at(0).toBool(), true);
        QCOMPARE(session.captcha.size(), 1);
        const QByteArray bytes = session.captcha.constLast().at(0).toByteArray();
        QVERIFY(bytes.contains("<html"));
        // The dialog shows its "image failed to load" text for these.
        QVERIFY(QImage::fromData(bytes).isNull());
    }

    void silentPortalTimesOut()
    {
        m_site->setFault(TestPortalSite::Fault::Silent);
        Session session(*m_site, *m_ca);
        session.client.setRequestTimeoutMs(500);
        session.client.prepareLogin(kPhone);
        QVERIFY(session.waitPrepared());
        QCOMPARE(session.prepared.size(), 0);
        QCOMPARE(session.lastFailure(),
                 atServer(QStringLiteral("无法取得Vantrelnet登录令牌，请检查网站是否可访问。")));
        QVERIFY(!session.client.isBusy());
        QCOMPARE(m_site->requestCount("GET", QStringLiteral("/login")), 1);

        // Silent only once signed in: every detail page counts as unread, nothing is delivered.
        init(); // a fresh site
        m_site->setServers(TestPortalSite::generateServers(6));
        m_site->setFault(TestPortalSite::Fault::SilentDetails);
        Session details(*m_site, *m_ca);
        details.client.setRequestTimeoutMs(500);
        QVERIFY(signInByPhone(details));
        QCOMPARE(details.finished.size(), 0);
        QCOMPARE(details.lastFailure(),
                 atServer(QStringLiteral("有 6 台服务器详情读取失败，本次未更新本机列表，以免误删旧数据。")));
        QVERIFY(!details.client.isBusy());
        verifyReadOnly();
    }
};

QTEST_GUILESS_MAIN(TestVantrelClientPeer)
#include "test_vantrel_client_peer.moc"
