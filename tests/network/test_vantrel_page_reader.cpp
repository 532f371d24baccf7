// Reading the partner portal's pages: sign-in pages, the client area, service lists and detail pages in
// HTML and JSON, and broken or hostile pages that must neither crash the reader nor hold it up.

#include "network/vantrel_page_reader.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <ctime>

namespace {

QByteArray fixture(const QString& name)
{
    QFile file(QStringLiteral(NIMBARA_TEST_DATA_DIR "/vantrel/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test page %s", qPrintable(name));
    return file.readAll();
}

QString page(const QString& name)
{
    return QString::fromUtf8(fixture(name));
}

QString u(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

const QDateTime kNow = QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);

QDateTime utc(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
}

QByteArray centosWithPort()
{
    return fixture(u("detail_centos.html"))
        .replace("<tr><td>下次到期", "<tr><td>SSH端口：2222 </td></tr>\n  <tr><td>下次到期");
}

// About 4 MiB of text with every character the patterns look for, in no order.
QString junkPage()
{
    QRandomGenerator random(20240611);
    const QString alphabet =
        u("<>/\"'=:：&#;. \n0123456789abcdefxyzIDOSPortidhostservicedetail?用户名密码到期");
    QString text(4 * 1024 * 1024, Qt::Uninitialized);
    for (QChar& c : text)
        c = alphabet.at(random.bounded(alphabet.size()));
    return text;
}

QString repeated(const char* piece)
{
    const QString unit = u(piece);
    return unit.repeated(4 * 1024 * 1024 / unit.size());
}

} // namespace

class VantrelPageReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Portal dates are shown in local time; a fixed zone keeps the expected texts fixed.
#ifdef Q_OS_WIN
        // The C runtime's form: China Standard Time, UTC+8 all year.
        qputenv("TZ", "CST-8");
        _tzset();
#else
        qputenv("TZ", "Asia/Shanghai");
        tzset();
#endif
    }

    void decodeEntities_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("named") << u("&quot;a&quot; &lt;b&gt; &amp; c") << u("\"a\" <b> & c");
        QTest::newRow("encoded entity stays literal") << u("&amp;lt;br&amp;gt;") << u("&lt;br&gt;");
        QTest::newRow("encoded numeric entity stays literal") << u("&amp;#39;") << u("&#39;");
        QTest::newRow("decimal") << u("it&#39;s") << u("it's");
        QTest::newRow("decimal with leading zero") << u("it&#039;s") << u("it's");
        QTest::newRow("hex") << u("it&#x27;s &#X4E2D;") << u("it's 中");
        QTest::newRow("beyond the basic plane") << u("&#x1F600;") << u("\xF0\x9F\x98\x80");
        QTest::newRow("no character stays") << u("&#0;&#xD800;&#x110000;") << u("&#0;&#xD800;&#x110000;");
        QTest::newRow("unknown names stay") << u("&nbsp;&copy;&AMP;") << u("&nbsp;&copy;&AMP;");
        QTest::newRow("incomplete") << u("a & b &#x tr&#39") << u("a & b &#x tr&#39");
    }

    void decodeEntities()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::decodeEntities(input), expected);
    }

    void stripTags_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cells stay apart")
            << u("<td>web-101</td><td>203.0.113.11</td>") << u("web-101 203.0.113.11");
        QTest::newRow("white space collapsed") << u("  a \n\t<br/> b  ") << u("a b");
        QTest::newRow("entities decoded after the tags are gone") << u("<b>&lt;i&gt;</b>") << u("<i>");
        QTest::newRow("bracket without end") << u("a < b") << u("a < b");
        QTest::newRow("tag up to the first closing bracket") << u("<a<b>c>d") << u("c>d");
        QTest::newRow("only tags") << u("<p></p>") << QString();
    }

    void stripTags()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::stripTags(input), expected);
    }

    void looksLikeLinux_data()
    {
        QTest::addColumn<QString>("os");
        QTest::addColumn<bool>("isLinux");
        QTest::newRow("centos") << u("CentOS 7.9 64位") << true;
        QTest::newRow("ubuntu") << u("UBUNTU 22.04") << true;
        QTest::newRow("red hat") << u("Red Hat Enterprise 9") << true;
        QTest::newRow("rhel") << u("RHEL 8") << true;
        QTest::newRow("alma") << u("AlmaLinux 9") << true;
        QTest::newRow("rocky") << u("Rocky 9.2") << true;
        QTest::newRow("oracle linux") << u("Oracle Linux 8") << true;
        QTest::newRow("alpine") << u("Alpine 3.19") << true;
        QTest::newRow("freebsd") << u("FreeBSD 14") << true;
        QTest::newRow("debian") << u("Debian 12") << true;
        QTest::newRow("fedora") << u("Fedora 40") << true;
        QTest::newRow("windows") << u("Windows Server 2022 数据中心版") << false;
        QTest::newRow("nothing") << QString() << false;
    }

    void looksLikeLinux()
    {
        QFETCH(QString, os);
        QFETCH(bool, isLinux);
        QCOMPARE(VantrelPageReader::looksLikeLinux(os), isLinux);
    }

    void isGenericName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<bool>("generic");
        QTest::newRow("placeholder") << u("Vantrelnet服务器 5001") << QString() << true;
        QTest::newRow("product name") << u("轻量云-香港") << QString() << true;
        QTest::newRow("the fallback") << u("web") << u("web") << true;
        QTest::newRow("own name") << u("web-101") << u("Vantrelnet服务器 1") << false;
        QTest::newRow("no fallback given") << u("web") << QString() << false;
    }

    void isGenericName()
    {
        QFETCH(QString, name);
        QFETCH(QString, fallback);
        QFETCH(bool, generic);
        QCOMPARE(VantrelPageReader::isGenericName(name, fallback), generic);
    }

    void timestampText_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("seconds") << u("1767225600") << u("2026-01-01 08:00:00");
        QTest::newRow("milliseconds") << u("1767225600000") << u("2026-01-01 08:00:00");
        QTest::newRow("one second") << u("1") << u("1970-01-01 08:00:01");
#ifdef Q_OS_WIN
        // Windows' C runtime knows local time only up to the year 3000; Qt shows UTC past it.
        QTest::newRow("largest seconds") << u("100000000000") << u("5138-11-16 09:46:40");
#else
        QTest::newRow("largest seconds") << u("100000000000") << u("5138-11-16 17:46:40");
#endif
        QTest::newRow("smallest milliseconds") << u("100000000001") << u("1973-03-03 17:46:40");
        QTest::newRow("blanks around") << u(" 1735689600 ") << u("2025-01-01 08:00:00");
        QTest::newRow("zero") << u("0") << QString();
        QTest::newRow("negative") << u("-5") << QString();
        QTest::newRow("date text") << u("2026-01-01") << QString();
        QTest::newRow("digits and text") << u("12abc") << QString();
        QTest::newRow("too large") << u("99999999999999999999999") << QString();
    }

    void timestampText()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::timestampText(value), expected);
    }

    void acceptedJwt_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("expected");
        const QString token = u("eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjF9.c2ln");
        QTest::newRow("bare") << token << token;
        QTest::newRow("bearer") << u("Bearer ") + token << token;
        QTest::newRow("bearer in any case, blanks") << u("  bEARER    ") + token + u(" ") << token;
        QTest::newRow("bearer null") << u("Bearer null") << QString();
        QTest::newRow("null") << u("NULL") << QString();
        QTest::newRow("undefined") << u("Bearer Undefined") << QString();
        QTest::newRow("19 characters") << u("Bearer 0123456789abcdefghi") << QString();
        QTest::newRow("20 characters") << u("0123456789abcdefghij") << u("0123456789abcdefghij");
        QTest::newRow("empty") << QString() << QString();
    }

    void acceptedJwt()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::acceptedJwt(candidate), expected);
    }

    void pageJwt_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");
        const QString token = u("eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjEwMDIzNH0.c2lnbmF0dXJl");
        QTest::newRow("null in storage, token in a script object") << page(u("clientarea.html")) << token;
        QTest::newRow("local storage")
            << u("<script>localStorage . setItem( \"jwt\" , '") + token + u("')</script>") << token;
        QTest::newRow("authorization header in a script")
            << u("headers: {Authorization: 'Bearer ") + token + u("'}") << token;
        QTest::newRow("short token") << u("var o = {'jwt': 'abc'};") << QString();
        QTest::newRow("none") << page(u("login.html")) << QString();
    }

    void pageJwt()
    {
        QFETCH(QString, page);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::pageJwt(page), expected);
    }

    void loginToken_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");
        QTest::newRow("name before value") << page(u("login.html")) << u("9f2c1e7a&b41d");
        QTest::newRow("value before name") << page(u("login_failed.html")) << u("5d0e88b1c2");
        QTest::newRow("no token field") << page(u("clientarea.html")) << QString();
    }

    void loginToken()
    {
        QFETCH(QString, page);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::loginToken(page), expected);
    }

    void signInForm_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("captcha");
        QTest::addColumn<bool>("phone");
        QTest::addColumn<QByteArray>("form");
        QTest::newRow("digits: phone sign-in")
            << u("13800138000") << u(" ab12 ") << true
            << QByteArray("token=t%261&phone_code=%2B86&phone=13800138000&captcha=ab12&password=p%40ss%20w%"
                          "26rd%3D%E5%AF%86");
        QTest::newRow("e-mail: no captcha")
            << u("ops@example.com") << u("ab12") << false
            << QByteArray("token=t%261&email=ops%40example.com&password=p%40ss%20w%26rd%3D%E5%AF%86");
    }

    void signInForm()
    {
        QFETCH(QString, account);
        QFETCH(QString, captcha);
        QFETCH(bool, phone);
        QFETCH(QByteArray, form);
        QCOMPARE(VantrelPageReader::isPhoneAccount(account), phone);
        QCOMPARE(VantrelPageReader::signInForm(u("t&1"), account, u("p@ss w&rd=密"), captcha), form);
    }

    void asksForPassword()
    {
        QVERIFY(VantrelPageReader::asksForPassword(page(u("login_failed.html"))));
        QVERIFY(VantrelPageReader::asksForPassword(u("<INPUT NAME=\"PASSWORD\">")));
        QVERIFY(!VantrelPageReader::asksForPassword(u("<input name='password'>")));
        QVERIFY(!VantrelPageReader::asksForPassword(page(u("clientarea.html"))));
    }

    void signInError_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");
        const QString general = u("账号、密码或图片验证码不正确。");
        QTest::newRow("empty error element, then icon and bold prefix in the alert")
            << page(u("login_failed.html")) << u("登录失败： 图片验证码错误");
        QTest::newRow("icon, then the text")
            << u("<div class=\"alert alert-danger\"><i class=\"icon\"></i>图片验证码错误</div>")
            << u("图片验证码错误");
        QTest::newRow("bold prefix, then the text")
            << u("<div class=\"alert\"><strong>登录失败：</strong>密码错误</div>")
            << u("登录失败： 密码错误");
        QTest::newRow("bold text in the alert")
            << u("<div class=\"alert alert-danger\"><strong>验证码错误</strong></div>") << u("验证码错误");
        QTest::newRow("empty error element, then a data message")
            << u("<span class=\"error\"></span><form data-message=\"账号不存在\">") << u("账号不存在");
        QTest::newRow("icon only, then a data message")
            << u("<div class='alert'><i class='icon'></i></div><div data-message='密码错误'>")
            << u("密码错误");
        QTest::newRow("entities and line breaks")
            << u("<p class='login-error'>\n 密码错误 &amp;\n 已锁定 </p>") << u("密码错误 & 已锁定");
        QTest::newRow("second alert has the text")
            << u("<div class=\"alert\"> </div><div class=\"alert alert-warning\">请输入验证码</div>")
            << u("请输入验证码");
        QTest::newRow("nothing") << u("<html><body>登录</body></html>") << general;
    }

    void signInError()
    {
        QFETCH(QString, page);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::signInError(page), expected);
    }

    void userId_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");
        QTest::newRow("client area after a payment count") << page(u("clientarea.html")) << u("100234");
        QTest::newRow("digits right after the label") << u("用户ID：100234") << u("100234");
        QTest::newRow("value in a tag") << u("<p>ID: <strong> u_778-a </strong></p>") << u("u_778-a");
        QTest::newRow("value after two tags")
            << u("用户ID：</span><span class=\"v\">100235</span>") << u("100235");
        QTest::newRow("paid is no id") << u("Paid: 12 <br> 用户ID： 55") << u("55");
        QTest::newRow("none") << u("<p>欢迎</p>") << QString();
    }

    void userId()
    {
        QFETCH(QString, page);
        QFETCH(QString, expected);
        QCOMPARE(VantrelPageReader::userId(page), expected);
    }

    void displayName()
    {
        QCOMPARE(VantrelPageReader::displayName(page(u("clientarea.html"))), u("张三 & 李四"));
        QCOMPARE(VantrelPageReader::displayName(u("<b class='user-center_name x'>\n  王五 </b>")), u("王五"));
        QCOMPARE(VantrelPageReader::displayName(u("<b class='user-center_name'>  </b>")), QString());
    }

    void groupIds()
    {
        QCOMPARE(VantrelPageReader::groupIds(page(u("clientarea.html"))),
                 QStringList({u("12"), u("7"), u("31")}));
        QCOMPARE(VantrelPageReader::groupIds(page(u("login.html"))), QStringList());
    }

    void listHints()
    {
        const QHash<QString, Remote> hints = VantrelPageReader::listHints(page(u("clientarea.html")));
        QCOMPARE(hints.size(), 3);

        const Remote web = hints.value(u("5001"));
        QCOMPARE(web.id, u("vantrel-5001"));
        QCOMPARE(web.source_type, u("vantrel"));
        QCOMPARE(web.group_id, u("vantrel-vantrelnet"));
        QCOMPARE(web.name, u("web-101"));
        QCOMPARE(web.host, u("203.0.113.11"));
        QCOMPARE(web.remark, u("到期时间：2026-03-01"));
        QCOMPARE(web.protocol, u("ssh"));
        QCOMPARE(web.port, 22);

        const Remote desk = hints.value(u("5002"));
        QCOMPARE(desk.name, QString()); // "-"
        QCOMPARE(desk.host, u("198.51.100.22"));
        QCOMPARE(desk.remark, u("到期时间：2026/4/15 10:30"));
        QCOMPARE(desk.protocol, u("rdp"));
        QCOMPARE(desk.port, 3389);

        const Remote db = hints.value(u("5003"));
        QCOMPARE(db.name, u("db-main"));
        QCOMPARE(db.host, u("192.0.2.33"));
        QCOMPARE(db.remark, QString());
        QCOMPARE(db.protocol, u("ssh"));
    }

    // Without blanks for the tags the name and the address of neighbouring cells run together.
    void listHintAddressNextToName()
    {
        const QHash<QString, Remote> hints = VantrelPageReader::listHints(
            u("<tr><td><a href='/servicedetail/9'>x</a></td><td>web-101</td><td>203.0.113.11</td></tr>"));
        QCOMPARE(hints.value(u("9")).host, u("203.0.113.11"));
    }

    void serverIds_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("links and script fields")
            << page(u("service_page1.html"))
            << QStringList({u("5001"), u("5002"), u("5004"), u("5005"), u("5006")});
        QTest::newRow("repeated ids, each once")
            << page(u("service_page2.html")) << QStringList({u("5004"), u("5001")});
        QTest::newRow("encoded equals sign")
            << u("<a href=\"servicedetail ?a=1&amp;id%3d77\">") << QStringList({u("77")});
        QTest::newRow("no ids") << page(u("login.html")) << QStringList();
    }

    void serverIds()
    {
        QFETCH(QString, page);
        QFETCH(QStringList, expected);
        QCOMPARE(VantrelPageReader::serverIds(page), expected);
    }

    void detailRecord_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("remark");
        QTest::addColumn<QDateTime>("createdAt");

        QTest::newRow("windows with port, system far from any heading")
            << fixture(u("detail_windows.html")) << u("qly-win-2022-07") << u("203.0.113.21") << 33890
            << u("rdp") << u("Administrator") << u("P@ss&word'1") << u("到期时间：2026-03-01 12:00:00")
            << utc(2025, 3, 1, 4, 0);
        QTest::newRow("centos without port, support number in the footer")
            << fixture(u("detail_centos.html")) << u("198.51.100.7") << u("198.51.100.7") << 22 << u("ssh")
            << u("root") << u("s3cr3t<x") << u("到期时间：2026-05-20") << kNow;
        QTest::newRow("centos with port")
            << centosWithPort() << u("198.51.100.7") << u("198.51.100.7") << 2222 << u("ssh") << u("root")
            << u("s3cr3t<x") << u("到期时间：2026-05-20") << kNow;
        QTest::newRow("windows without port")
            << fixture(u("detail_windows_noport.html")) << u("192.0.2.44") << u("192.0.2.44") << 3389
            << u("rdp") << u("admin") << QString() << u("到期时间：2026-01-31") << kNow;
        QTest::newRow("json nested twice, seconds")
            << fixture(u("detail_nested.json")) << u("qly-ubuntu-app") << u("192.0.2.50") << 22 << u("ssh")
            << u("ubuntu") << u("pa\"ss&amp;word") << u("到期时间：2026-01-01 08:00")
            << utc(2025, 1, 1, 0, 0);
        QTest::newRow("json array, milliseconds, generic name")
            << fixture(u("detail_array_ms.json")) << u("192.0.2.60") << u("192.0.2.60") << 3390 << u("rdp")
            << u("Administrator") << u("Win#2022") << u("到期时间：2026-01-01 08:00")
            << utc(2025, 1, 1, 0, 0);
        QTest::newRow("json with fields only in the raw text")
            << fixture(u("detail_raw_fields.json")) << u("web-debian") << u("192.0.2.70") << 2022 << u("ssh")
            << u("deploy") << u("Deb'12!") << u("到期时间：2026-02-28") << utc(2025, 2, 28, 1, 30);
        QTest::newRow("truncated html")
            << fixture(u("detail_truncated.html")) << u("203.0.113.80") << u("203.0.113.80") << 3389
            << u("rdp") << u("root") << u("tr&#x") << QString() << kNow;
        QTest::newRow("malformed json read as html")
            << fixture(u("detail_malformed.json")) << u("192.0.2.90") << u("192.0.2.90") << 3389 << u("rdp")
            << QString() << QString() << QString() << kNow;
    }

    void detailRecord()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, protocol);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, remark);
        QFETCH(QDateTime, createdAt);

        const Remote remote = VantrelPageReader::detailRecord(u("5001"), body, nullptr, kNow);
        QCOMPARE(remote.id, u("vantrel-5001"));
        QCOMPARE(remote.source_type, u("vantrel"));
        QCOMPARE(remote.group_id, u("vantrel-vantrelnet"));
        QCOMPARE(remote.name, name);
        QCOMPARE(remote.host, host);
        QCOMPARE(remote.port, port);
        QCOMPARE(remote.protocol, protocol);
        QCOMPARE(remote.legacy_rdp_security, protocol == u("rdp"));
        QCOMPARE(remote.username, username);
        QCOMPARE(remote.password, password);
        QCOMPARE(remote.remark, remark);
        QCOMPARE(remote.created_at, createdAt);
        QCOMPARE(remote.updated_at, kNow);
        QCOMPARE(remote.access_scope, u("owner"));
    }

    // Passwords and user names are taken as the portal shows them; names and addresses lose the blanks
    // of the page's layout.
    void detailRecordKeepsBlanksOfCredentials_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::newRow("json") << QByteArray(
                                     R"({"data": {"hostname": "  web-7 ", "dedicate_ip": " 192.0.2.7 ",)"
                                     R"( "username": " admin ", "password": " lead"}})")
                              << u("web-7") << u("192.0.2.7") << u(" admin ") << u(" lead");
        QTest::newRow("json, raw text")
            << QByteArray(R"({"data": {"dedicate_ip": "192.0.2.7"},)"
                          R"( "x": "'username': 'root ', 'password': 'trail  '"})")
            << u("192.0.2.7") << u("192.0.2.7") << u("root ") << u("trail  ");
        QTest::newRow("html copy field")
            << QByteArray("<p>IP地址：<span id=\"copyOneIp\"> 192.0.2.8 </span></p><p>用户名：root</p>"
                          "<p>密码：<span id=\"copyPwdContent\"> both &amp; </span></p>")
            << u("192.0.2.8") << u("192.0.2.8") << u("root") << u(" both & ");
    }

    void detailRecordKeepsBlanksOfCredentials()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(QString, username);
        QFETCH(QString, password);
        const Remote remote = VantrelPageReader::detailRecord(u("9"), body, nullptr, kNow);
        QCOMPARE(remote.name, name);
        QCOMPARE(remote.host, host);
        QCOMPARE(remote.username, username);
        QCOMPARE(remote.password, password);
    }

    void detailRecordFillsGapsFromHint()
    {
        QHash<QString, Remote> hints = VantrelPageReader::listHints(page(u("clientarea.html")));

        // The page's address and expiry win; its generic name gives way to the row's.
        Remote remote = VantrelPageReader::detailRecord(u("5001"), fixture(u("detail_centos.html")),
                                                        &hints[u("5001")], kNow);
        QCOMPARE(remote.name, u("web-101"));
        QCOMPARE(remote.host, u("198.51.100.7"));
        QCOMPARE(remote.remark, u("到期时间：2026-05-20"));

        // A page that says CentOS beats a row that looked like Windows, port included.
        remote = VantrelPageReader::detailRecord(u("5002"), fixture(u("detail_centos.html")),
                                                 &hints[u("5002")], kNow);
        QCOMPARE(remote.protocol, u("ssh"));
        QCOMPARE(remote.port, 22);
        QCOMPARE(remote.name, u("198.51.100.7")); // the row's name was "-"

        // A page without any field takes everything the row had.
        remote = VantrelPageReader::detailRecord(u("5003"), QByteArray("<html><body>维护中</body></html>"),
                                                 &hints[u("5003")], kNow);
        QCOMPARE(remote.id, u("vantrel-5003"));
        QCOMPARE(remote.name, u("db-main"));
        QCOMPARE(remote.host, u("192.0.2.33"));
        QCOMPARE(remote.protocol, u("ssh"));
        QCOMPARE(remote.port, 22);
        QVERIFY(!remote.legacy_rdp_security);

        remote = VantrelPageReader::detailRecord(u("5002"), QByteArray("<p>Port: 0<br></p>"),
                                                 &hints[u("5002")], kNow);
        QCOMPARE(remote.remark, u("到期时间：2026/4/15 10:30"));
        QCOMPARE(remote.port, 3389);
        QCOMPARE(remote.name, u("198.51.100.22"));
    }

    void detailRecordWithoutAnything()
    {
        const Remote remote =
            VantrelPageReader::detailRecord(u("77"), QByteArray("{\"data\": {}}"), nullptr, kNow);
        QCOMPARE(remote.id, u("vantrel-77"));
        QCOMPARE(remote.name, u("Vantrelnet服务器 77"));
        QCOMPARE(remote.host, QString());
        QCOMPARE(remote.port, 3389);
        QCOMPARE(remote.protocol, u("rdp"));
        QVERIFY(remote.legacy_rdp_security);
        QCOMPARE(remote.created_at, kNow);

        QVERIFY(VantrelPageReader::detailRecord(u("77"), QByteArray(), nullptr, kNow).id.isEmpty());
        QVERIFY(VantrelPageReader::detailRecord(u("77"), QByteArray(" \r\n "), nullptr, kNow).id.isEmpty());
    }

    void jsonNestingIsFollowedEightDeep_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<QString>("host");
        QTest::newRow("top level") << 0 << u("192.0.2.1");
        QTest::newRow("eight deep") << 8 << u("192.0.2.1");
        QTest::newRow("nine deep") << 9 << QString();
    }

    void jsonNestingIsFollowedEightDeep()
    {
        QFETCH(int, depth);
        QFETCH(QString, host);
        const QStringList names{u("data"),     u("host"),    u("host_data"),
                                u("hostData"), u("service"), u("product")};
        QByteArray json = "{\"dedicate_ip\": \"192.0.2.1\"}";
        for (int i = 0; i < depth; ++i)
            json = "{\"" + names.at(i % names.size()).toUtf8() + "\": " + json + "}";
        QCOMPARE(VantrelPageReader::detailRecord(u("1"), json, nullptr, kNow).host, host);
    }

    void jsonPrefersKeysInOrder()
    {
        // The preferred key counts even when it lies deeper than a less preferred one.
        const QByteArray json = "{\"serverip\": \"192.0.2.9\", \"data\": {\"dedicate_ip\": \"192.0.2.1\"},"
                                " \"port\": \"\", \"ssh_port\": 2200, \"os_name\": \"Debian\"}";
        const Remote remote = VantrelPageReader::detailRecord(u("1"), json, nullptr, kNow);
        QCOMPARE(remote.host, u("192.0.2.1"));
        QCOMPARE(remote.port, 2200);
    }

    void hostilePages_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("hasServerIds");
        QTest::newRow("4 MiB of junk, then a link")
            << junkPage() + u("<a href=\"/servicedetail?id=424242\">") << true;
        QTest::newRow("nested tags") << repeated("<div><section><span class=\"alert\"><tr><td><h5>") << false;
        QTest::newRow("open rows") << repeated("<tr>") << false;
        QTest::newRow("alerts without end") << repeated("class=\"alert\">") << false;
        QTest::newRow("token names without value") << repeated("name=\"token\" ") << false;
        QTest::newRow("values without name") << repeated("value=\"x\" ") << false;
        QTest::newRow("id labels") << repeated("用户ID：<a ") << false;
        QTest::newRow("muted names without end") << repeated("<small class=\"text-muted\">") << false;
        QTest::newRow("system labels") << repeated("操作系统</span> OS ") << false;
        QTest::newRow("detail links without id") << repeated("servicedetail?a=1") << false;
        QTest::newRow("group links without id") << repeated("service?groupid") << false;
        QTest::newRow("labels") << repeated("Port: 到期时间：用户名 IP地址 已激活</span></section><section>")
                                << false;
        QTest::newRow("address pieces") << repeated("1.1.1.") << false;
        QTest::newRow("entities") << repeated("&#&amp;&#x") << false;
        QTest::newRow("storage calls") << repeated("localStorage.setItem('jwt','") << false;
        QTest::newRow("deep json") << QString(200000, QLatin1Char('[')) << false;
    }

    // Nothing here may crash or take long: each page is read by every function, and the reader still
    // gives a record for a page that is not empty.
    void hostilePages()
    {
        QFETCH(QString, page);
        QFETCH(bool, hasServerIds);
        VantrelPageReader::loginToken(page);
        VantrelPageReader::signInError(page);
        VantrelPageReader::userId(page);
        VantrelPageReader::displayName(page);
        VantrelPageReader::pageJwt(page);
        VantrelPageReader::groupIds(page);
        VantrelPageReader::listHints(page);
        QCOMPARE(!VantrelPageReader::serverIds(page).isEmpty(), hasServerIds);
        const Remote remote = VantrelPageReader::detailRecord(u("1"), page.toUtf8(), nullptr, kNow);
        QCOMPARE(remote.id, u("vantrel-1"));
        QVERIFY(remote.port > 0 && remote.port <= 65535);
        QVERIFY(!remote.name.isEmpty());
    }

    // Pages of 8 MiB that repeat one pattern's beginning: each function reads them in linear time (the
    // reader runs on the GUI thread). Rescanning every start took 4 to 16 s on such pages; linear
    // reading takes 0.1 to 1 s even on a busy machine.
    void matchingTimeIsCounted()
    {
        VantrelPageReader::resetMatchingTime();
        QCOMPARE(VantrelPageReader::matchingNanoseconds(), qint64(0));
        VantrelPageReader::listHints(repeated("<tr><td>web</td></tr>"));
        const qint64 first = VantrelPageReader::matchingNanoseconds();
        QVERIFY(first > 0);
        VantrelPageReader::stripTags(u("<b>x</b>"));
        QVERIFY(VantrelPageReader::matchingNanoseconds() > first);
        VantrelPageReader::resetMatchingTime();
        QCOMPARE(VantrelPageReader::matchingNanoseconds(), qint64(0));
    }
};

QTEST_GUILESS_MAIN(VantrelPageReaderTest)
#include "test_vantrel_page_reader.moc"
