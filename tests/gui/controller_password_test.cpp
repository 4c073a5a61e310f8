// Password entry handling: the state the password screen shows after each kind
// of edit and mode change.
#include <QTest>

#include <algorithm>
#include <string_view>

#include "app.h"
#include "controller.h"
#include "password_policy.h"

namespace {
// Rows derive their variants from this one value: STRONG.chopped(1) + "Z" keeps the 16-character
// length but differs in the last character, and STRONG + " " makes 17 characters that no longer
// equal the confirmation.
const QString STRONG = "Xk9#mQ2$vL7!pR4z";  // 16 characters, no pattern the estimator knows

// "enc" / "dec": a mode card (mode written, then mode_changed); "pw:" / "cf:": an edit.
void apply(App& app, const QString& op) {
    // A mode op writes the flag before calling mode_changed, so the handler sees the new mode;
    // "enc" sets true and "dec" sets false.
    if (op == "enc" || op == "dec") {
        app.set_is_encrypt_mode(op == "enc");
        app.mode_changed();
    } else if (op.startsWith("pw:")) {
        // mid(3) strips the three-character prefix, so "cf:" alone delivers an empty confirmation,
        // which the "confirmation cleared" row relies on; an op with no known prefix is ignored.
        app.password_edited(op.mid(3));
    } else if (op.startsWith("cf:")) {
        app.confirm_edited(op.mid(3));
    }
}
}  // namespace

// Drives the App through its slots with a Controller attached, then reads the result back from the
// App's properties and from the texts the controller stored.
class ControllerPasswordTest : public QObject {
    Q_OBJECT

private slots:
    // Each row is a sequence of ops followed by the four expected flags, in the column order
    // acceptable, has_content, match, meets_length.
    void state_changes_data() {
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<bool>("acceptable");
        QTest::addColumn<bool>("has_content");
        QTest::addColumn<bool>("match");
        QTest::addColumn<bool>("meets_length");
        // The final "enc" clears both texts, so all four flags drop to false even though the two
        // edits before it would have satisfied every one.
        QTest::newRow("mode change clears everything")
            << QStringList{"pw:" + STRONG, "cf:" + STRONG, "enc"} << false << false << false << false;
        // In decrypt mode a single character is acceptable while meets_length stays false, so the
        // length rule does not gate acceptance there.
        QTest::newRow("decrypt: one character is enough")
            << QStringList{"dec", "pw:x"} << true << false << false << false;
        QTest::newRow("encrypt: strong and confirmed")
            << QStringList{"enc", "pw:" + STRONG, "cf:" + STRONG} << true << true << true << true;
        // Only the last edit counts: the 16-character confirmation still meets the length, but one
        // differing character makes match false and the password unacceptable.
        QTest::newRow("encrypt: confirmation differs by one character")
            << QStringList{"enc", "pw:" + STRONG, "cf:" + STRONG, "cf:" + STRONG.chopped(1) + "Z"} << false << true
            << false << true;
        QTest::newRow("encrypt: password changed after the confirmation")
            << QStringList{"enc", "pw:" + STRONG, "cf:" + STRONG, "pw:" + STRONG + " "} << false << true << false
            << true;
        // The confirmation alone gives content but no match, and no password means meets_length is
        // false.
        QTest::newRow("confirmation typed first")
            << QStringList{"enc", "cf:" + STRONG} << false << true << false << false;
        QTest::newRow("confirmation typed first, then the password")
            << QStringList{"enc", "cf:" + STRONG, "pw:" + STRONG} << true << true << true << true;
        // An empty confirmation clears has_content and match while the stored password still meets
        // the length.
        QTest::newRow("confirmation cleared")
            << QStringList{"enc", "pw:" + STRONG, "cf:" + STRONG, "cf:"} << false << false << false << true;
        // Twelve identical characters are long enough and match, yet are not acceptable, so
        // acceptance also depends on the engine's score, which state_changes checks separately.
        QTest::newRow("long but weak") << QStringList{"enc", "pw:aaaaaaaaaaaa", "cf:aaaaaaaaaaaa"} << false << true
                                       << true << true;
        QTest::newRow("decrypt then encrypt recomputes")
            << QStringList{"dec", "pw:x", "enc"} << false << false << false << false;
        // In decrypt mode the confirmation is still stored and counted as content, but match stays
        // false and acceptance does not depend on it.
        QTest::newRow("decrypt ignores the confirmation")
            << QStringList{"dec", "pw:abc", "cf:other"} << true << true << false << false;
    }
    void state_changes() {
        QFETCH(QStringList, ops);
        QFETCH(bool, acceptable);
        QFETCH(bool, has_content);
        QFETCH(bool, match);
        QFETCH(bool, meets_length);
        // The Controller is built on the App before any op is applied, so every slot call in the
        // row reaches it.
        App app;
        controller::Controller control(app);
        for (const QString& op : ops) apply(app, op);
        QCOMPARE(app.password_acceptable(), acceptable);
        QCOMPARE(app.password_confirm_has_content(), has_content);
        QCOMPARE(app.password_match_ok(), match);
        QCOMPARE(app.password_meets_length(), meets_length);
        QCOMPARE(app.password_validation_error(), QString());
        // Score, label and warning are the engine's assessment of the stored password.
        const auto expected = password_policy::assess_password(control.passwords().password_text.view());
        QCOMPARE(app.password_score(), int(expected.score));
        QCOMPARE(app.password_score_label().toStdString(), expected.label);
        QCOMPARE(app.password_meets_score(), expected.meets_score);
        // An absent warning compares equal to the empty string the App shows.
        QCOMPARE(app.password_warning().toStdString(), expected.warning.value_or(""));
    }

    void mode_change_resets_the_display() {
        App app;
        controller::Controller control(app);
        app.password_edited("password");
        // Proves the warning was non-empty before the mode change, so the empty check below shows
        // the change cleared it.
        QVERIFY(!app.password_warning().isEmpty());  // a common password has a warning
        // Choosing a destination first lets the last check show that a mode change also drops it.
        app.dest_navigate("/");
        app.dest_filename_edited("x.enc");
        app.dest_confirm();
        apply(app, "enc");
        QVERIFY(control.passwords().password_text.empty());
        QVERIFY(control.passwords().confirm_text.empty());
        QCOMPARE(app.password_score(), 0);
        // Score 0 maps to this label, and meets_score is false at that score.
        QCOMPARE(app.password_score_label(), QStringLiteral("très faible"));
        QVERIFY(!app.password_meets_score());
        QCOMPARE(app.password_warning(), QString());
        QVERIFY(!control.dest().chosen_destination);
    }

    void stored_texts_are_exact_bytes() {
        App app;
        controller::Controller control(app);
        // The text holds accented letters and a character outside the Basic Multilingual Plane, so
        // the stored view must be the UTF-8 bytes of the QString, not a Latin-1 or UTF-16 form.
        app.password_edited(QString::fromUtf8("mot de passe été 🔒"));
        QCOMPARE(control.passwords().password_text.view(), std::string_view("mot de passe été 🔒"));
    }

    // The stored texts are in the secrets' arena, which stays mapped, so the
    // bytes a mode change released can be read: zeros.
    void stored_texts_are_locked_and_wiped() {
        App app;
        controller::Controller control(app);
        app.password_edited(STRONG);
        app.confirm_edited(STRONG);
        // The views are taken before mode_changed and still point at the same memory afterwards,
        // which is what lets the loop inspect the released bytes.
        const std::string_view password = control.passwords().password_text.view();
        const std::string_view confirm = control.passwords().confirm_text.view();
        app.mode_changed();
        // Every byte of both released texts must read as zero.
        for (const std::string_view released : {password, confirm})
            QVERIFY(std::all_of(released.begin(), released.end(), [](char c) { return c == 0; }));
    }
};

QTEST_GUILESS_MAIN(ControllerPasswordTest)
#include "controller_password_test.moc"
