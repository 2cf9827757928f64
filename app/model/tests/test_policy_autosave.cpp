// The autosave of the inline policy editors over a scripted store and read whose answers the test
// gives when it chooses, so that edits can be made while a store is in flight.

#include "app/model/PolicyAutosave.h"

#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <coroutine>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>

using namespace quorvel::app;

namespace {

// Varies only the allowed set and the units and fixes the remaining fields, so two drafts built
// here can differ in nothing else: policy({"c"}) and policy({"c"}, 99) differ by units alone.
InlinePolicyDraft policy(std::set<std::string> allowed, std::int64_t units = 10)
{
    return InlinePolicyDraft{std::move(allowed), {}, true, units, 60};
}

// Calls that wait until the test answers them, oldest first. Answers given before the call
// (`answerAtOnce`) end it without waiting. Calls still waiting when it goes end with `leftOver`.
template <typename T> class HeldCalls final
{
public:
    explicit HeldCalls(T leftOver) : m_leftOver(std::move(leftOver)) {}
    // Resumes what is still suspended so those coroutines run to their end and release their
    // frames. The loop looks at the queue afresh each time, so a call queued by a resumed
    // coroutine is answered as well.
    ~HeldCalls()
    {
        while (!m_waiting.empty()) {
            answer(m_leftOver);
        }
    }
    // A copy would share the waiting slots, and both objects would then resume the same coroutine
    // handles.
    HeldCalls(const HeldCalls&) = delete;
    HeldCalls& operator=(const HeldCalls&) = delete;

    // Stays in force until it is changed, so it answers each later call and not just the next.
    // Calls already waiting are not affected.
    std::optional<T> answerAtOnce;

    std::size_t waiting() const { return m_waiting.size(); }

    // Resumes the oldest caller on this very stack: when it returns, the caller has already run on
    // to its next wait or its end, so tests can check results on the following line without an
    // event loop.
    void answer(T value)
    {
        // A failed check returns from this function only; the test is marked as failed but goes on
        // running.
        QVERIFY(!m_waiting.empty());
        auto slot = m_waiting.front();
        // Taken off the queue before resuming, because the resumed code may call again at once and
        // push a new slot. The local pointer keeps this slot alive meanwhile.
        m_waiting.pop_front();
        // Must be set before the resume, since call() reads it as its first step after waking.
        slot->value = std::move(value);
        slot->handle.resume();
    }

    // Waits by queueing a slot and suspending; answer() fills the slot and wakes the coroutine,
    // which then moves the value out.
    QCoro::Task<T> call()
    {
        if (answerAtOnce) {
            co_return *answerAtOnce;
        }
        // Owned by both the queue and this coroutine, so it outlives its removal from the queue in
        // answer().
        auto slot = std::make_shared<Slot>();
        m_waiting.push_back(slot);
        Awaiter awaiter{slot};
        co_await awaiter;
        T value = std::move(*slot->value);
        co_return value;
    }

private:
    struct Slot
    {
        std::coroutine_handle<> handle;
        std::optional<T> value;
    };
    // Suspends every time and leaves the handle in the slot for answer(). The value travels
    // through the slot too, so await_resume has nothing to return.
    struct Awaiter
    {
        std::shared_ptr<Slot> slot;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { slot->handle = handle; }
        void await_resume() const noexcept {}
    };

    T m_leftOver;
    // Holds unanswered calls only, with the oldest at the front.
    std::deque<std::shared_ptr<Slot>> m_waiting;
};

using StoreAnswer = std::optional<QString>;
using ReadAnswer = ActionResult<InlinePolicyDraft>;

// A free coroutine, so its arguments are copied into its own frame. The two pointers are not owned
// and must stay valid until the wait is over.
QCoro::Task<StoreAnswer> recordAndWait(HeldCalls<StoreAnswer>* calls,
                                       std::vector<InlinePolicyDraft>* submissions,
                                       InlinePolicyDraft submission)
{
    // Recorded before waiting, so a store in flight already counts in submissions; a QCoro task
    // starts running as soon as it is created.
    submissions->push_back(std::move(submission));
    auto answer = co_await calls->call();
    co_return answer;
}

struct ScriptedStore
{
    // Leftover stores end as failures, which halts the autosave. A success could make it send a
    // follow-up while this object is being destroyed, when submissions, declared later, is already
    // gone.
    HeldCalls<StoreAnswer> calls{QStringLiteral("abandoned")};
    std::vector<InlinePolicyDraft> submissions;

    // The returned function keeps a pointer to this object, so it must not be called after the
    // object is gone. Functions from several calls share one queue and one list.
    PolicyAutosave::Store store()
    {
        return [this](InlinePolicyDraft submission) {
            return recordAndWait(&calls, &submissions, std::move(submission));
        };
    }
};

struct ScriptedRead
{
    HeldCalls<ReadAnswer> calls{ReadAnswer(AppError::other(QStringLiteral("abandoned")))};
    // Counts reads when they are requested, whether they wait or are answered at once, so zero
    // proves that no read was started.
    int count = 0;

    PolicyAutosave::Read read()
    {
        return [this] {
            ++count;
            return calls.call();
        };
    }
};

// Builds the answer of a refused read. The autosave shows just the message of such an error:
// "profile_missing" with "Profile missing." ends up as "Profile missing." in the reconcile test.
ReadAnswer coreFailure(const char* code, const char* message)
{
    return AppError::core(quorvel::core_client::CoreError{code, message, std::nullopt});
}

// Starts a reconcile or reload and forgets its task (it ends when its read is answered).
void start(QCoro::Task<void> task)
{
    // The lambda captures nothing and takes the task as a parameter, which moves it into the
    // coroutine's frame. A capture would be lost when the temporary lambda dies at the end of the
    // statement.
    [](QCoro::Task<void> running) -> QCoro::Task<void> {
        co_await std::move(running);
    }(std::move(task));
}

} // namespace

class PolicyAutosaveTest final : public QObject
{
    Q_OBJECT

private slots:
    // While {a, b} is being stored, three more edits are saved. Nothing further is sent until the
    // answer, and then a single store carries the last draft, {c} with 99 units; the two drafts
    // before it are skipped.
    void editsDuringASaveFoldIntoOneFollowUp()
    {
        PolicyAutosave autosave(policy({"a"}), 1);
        ScriptedStore store;
        autosave.setDraft(policy({"a", "b"}));
        autosave.save(store.store());
        QVERIFY(autosave.isSaving());
        QVERIFY(!autosave.isSaved());
        for (const auto& edit : {policy({"b"}), policy({"c"}), policy({"c"}, 99)}) {
            autosave.setDraft(edit);
            autosave.save(store.store());
        }
        QCOMPARE(store.calls.waiting(), std::size_t(1));
        // No text means the store succeeded.
        store.calls.answer(std::nullopt);
        QCOMPARE(store.submissions.size(), std::size_t(2));
        QVERIFY(store.submissions[1] == policy({"c"}, 99));
        // The follow-up starts within the answer itself, so the autosave is still saving with no
        // quiet gap in between.
        QVERIFY(autosave.isSaving());
        store.calls.answer(std::nullopt);
        QCOMPARE(store.submissions.size(), std::size_t(2));
        QVERIFY(!autosave.isSaving());
        QVERIFY(autosave.isSaved());
        QVERIFY(autosave.baseline() == policy({"c"}, 99));
        QVERIFY(!autosave.uncertainSubmission());
    }

    // The store of {b} fails while {c} is pending. The pending draft is not sent, later saves are
    // ignored, and the draft still follows the editor.
    void aFailureHaltsAndLaterEditsStayUnsaved()
    {
        PolicyAutosave autosave(policy({"a"}), 1);
        ScriptedStore store;
        autosave.setDraft(policy({"b"}));
        autosave.save(store.store());
        autosave.setDraft(policy({"c"}));
        autosave.save(store.store());
        store.calls.answer(QStringLiteral("core_policy_invalid: No."));
        QCOMPARE(autosave.error(), QStringLiteral("core_policy_invalid: No."));
        QVERIFY(!autosave.isSaving());
        QVERIFY(!autosave.isSaved());
        autosave.setDraft(policy({"d"}));
        autosave.save(store.store());
        QCOMPARE(store.submissions.size(), std::size_t(1));
        QVERIFY(autosave.draft() == policy({"d"}));
        QVERIFY(autosave.baseline() == policy({"a"}));
        // The failed store may or may not have reached the core, so {b} is remembered as uncertain
        // while the baseline stays at {a}.
        QVERIFY(autosave.uncertainSubmission() == policy({"b"}));
        // Halted, it takes in no state either.
        autosave.observe(policy({"x"}), 2);
        QVERIFY(autosave.draft() == policy({"d"}));
    }

    void aStoreThatThrowsOrSaysNothingStillHalts_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("error");
        // The text of the exception becomes the error.
        QTest::newRow("throws") << 0 << "store broke";
        // An engaged answer with an empty text is still a failure, so a general message stands in
        // for it.
        QTest::newRow("empty text") << 1 << "Could not save this policy.";
        QTest::newRow("no store") << 2 << "Could not save this policy.";
    }

    void aStoreThatThrowsOrSaysNothingStillHalts()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        PolicyAutosave autosave(policy({"a"}), 1);
        autosave.setDraft(policy({"b"}));
        PolicyAutosave::Store store;
        if (kind == 0) {
            // Has no co_return or co_await, so it is an ordinary function that throws from the
            // call itself, before there is a task.
            store = [](InlinePolicyDraft) -> QCoro::Task<StoreAnswer> {
                throw std::runtime_error("store broke");
            };
        } else if (kind == 1) {
            // The outer lambda is an ordinary function too, and returns the task of an inner
            // coroutine that finishes without waiting.
            store = [](InlinePolicyDraft) -> QCoro::Task<StoreAnswer> {
                return []() -> QCoro::Task<StoreAnswer> { co_return QString(); }();
            };
        }
        autosave.save(store);
        // In the three cases, including the default-constructed store of kind 2, the failure is
        // settled before save() returns.
        QVERIFY(!autosave.isSaving());
        QCOMPARE(autosave.error(), error);
    }

    // Starting from revision 5, revisions 4 and 5 are ignored because only a higher one is news.
    void observeTakesInOnlyNewerRevisionsWhenQuiet()
    {
        PolicyAutosave autosave(policy({"a"}), 5);
        autosave.observe(policy({"older"}), 4);
        autosave.observe(policy({"equal"}), 5);
        QVERIFY(autosave.draft() == policy({"a"}));

        // During a save the revision is recorded but nothing is taken in.
        ScriptedStore store;
        autosave.setDraft(policy({"b"}));
        autosave.save(store.store());
        autosave.observe(policy({"during"}), 6);
        store.calls.answer(std::nullopt);
        QVERIFY(autosave.draft() == policy({"b"}));
        // Revision 6 was already recorded during the save, so seeing it again once quiet changes
        // nothing; 7 is the next one to be taken in.
        autosave.observe(policy({"during"}), 6);
        QVERIFY(autosave.draft() == policy({"b"}));
        autosave.observe(policy({"later"}), 7);
        QVERIFY(autosave.draft() == policy({"later"}));
        QVERIFY(autosave.baseline() == policy({"later"}));
        QVERIFY(autosave.isSaved());

        // Unsaved edits are not overwritten by a change made elsewhere; the next save wins.
        autosave.setDraft(policy({"mine"}));
        autosave.observe(policy({"theirs"}), 8);
        QVERIFY(autosave.draft() == policy({"mine"}));
        autosave.save(store.store());
        // This store is never answered by the test; the scripted store ends it on destruction,
        // while the autosave, declared earlier, still exists.
        QVERIFY(store.submissions.back() == policy({"mine"}));
    }

    void reconcileAcceptsOrHalts_data()
    {
        QTest::addColumn<QString>("stored"); // baseline, draft, submission, other, failure
        // A null text stands for a reconcile that ends without halting.
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("baseline");
        QTest::addColumn<bool>("uncertain");
        const QString conflict = QStringLiteral(
            "The saved policy changed elsewhere. Reload it before making further changes.");
        // The read returns {a}, so the failed store of {b} did not land: the halt is lifted and
        // the draft {c} stays unsaved against the old baseline.
        QTest::newRow("write never happened")
            << "baseline" << QString() << false << "baseline" << false;
        QTest::newRow("stored is the draft") << "draft" << QString() << true << "draft" << false;
        // The read returns {b}, so the store did land despite its error: {b} becomes the baseline
        // and {c} is still to be saved.
        QTest::newRow("write happened")
            << "submission" << QString() << false << "submission" << false;
        // {z} is neither the baseline, the submission nor the draft, so someone else wrote it. The
        // halt stays, and so does the uncertain submission.
        QTest::newRow("changed elsewhere") << "other" << conflict << false << "baseline" << true;
        QTest::newRow("read failed") << "failure"
                                     << "Profile missing." << false << "baseline" << true;
    }

    // Brings the autosave to a halt with {b} uncertain and {c} as the draft, then lets a read
    // return one of the named policies.
    void reconcileAcceptsOrHalts()
    {
        QFETCH(QString, stored);
        QFETCH(QString, error);
        QFETCH(bool, saved);
        QFETCH(QString, baseline);
        QFETCH(bool, uncertain);
        const std::map<QString, InlinePolicyDraft> drafts{{"baseline", policy({"a"})},
                                                          {"submission", policy({"b"})},
                                                          {"draft", policy({"c"})},
                                                          {"other", policy({"z"})}};
        PolicyAutosave autosave(drafts.at("baseline"), 1);
        ScriptedStore store;
        autosave.setDraft(drafts.at("submission"));
        autosave.save(store.store());
        store.calls.answer(QStringLiteral("core_unavailable: Lost."));
        autosave.setDraft(drafts.at("draft"));

        ScriptedRead read;
        start(autosave.reconcile(read.read()));
        // A reconcile counts as saving while its read is pending, which is what turns away the
        // reconcile and the reload started next.
        QVERIFY(autosave.isSaving());
        // A second one while it runs does nothing.
        start(autosave.reconcile(read.read()));
        start(autosave.reload(read.read()));
        QCOMPARE(read.count, 1);
        read.calls.answer(stored == "failure" ? coreFailure("profile_missing", "Profile missing.")
                                              : ReadAnswer(drafts.at(stored)));
        QVERIFY(!autosave.isSaving());
        QCOMPARE(autosave.error(), error);
        // Needed besides the comparison above, because QCOMPARE treats a null and an empty QString
        // as equal.
        QCOMPARE(autosave.error().isNull(), error.isNull());
        QCOMPARE(autosave.isSaved(), saved);
        QVERIFY(autosave.baseline() == drafts.at(baseline));
        QCOMPARE(autosave.uncertainSubmission().has_value(), uncertain);
        QVERIFY(autosave.draft() == drafts.at("draft"));

        // The editor's retry: stores the draft only when it differs from the new baseline.
        autosave.save(store.store());
        // True for the baseline and submission rows. A match with the draft leaves nothing to
        // store, and the two failing rows are still halted.
        const bool retried = error.isNull() && baseline != "draft";
        QCOMPARE(store.calls.waiting(), std::size_t(retried ? 1 : 0));
        if (retried) {
            QVERIFY(store.submissions.back() == drafts.at("draft"));
        }
    }

    // A reload is dropped, not queued, while a store is in flight; once halted, it replaces draft
    // and baseline and clears the error.
    void reloadWaitsForNothingAndReplacesTheDraft()
    {
        PolicyAutosave autosave(policy({"a"}), 1);
        ScriptedStore store;
        ScriptedRead read;
        autosave.setDraft(policy({"b"}));
        autosave.save(store.store());
        start(autosave.reload(read.read()));
        QCOMPARE(read.count, 0);
        store.calls.answer(std::nullopt);

        // Halt with a conflict, then reload.
        autosave.setDraft(policy({"c"}));
        autosave.save(store.store());
        store.calls.answer(QStringLiteral("x: y"));
        // Lets the read finish inside start(). {elsewhere} matches neither the baseline {b} nor
        // the failed draft {c}, so the reconcile ends in a conflict.
        read.calls.answerAtOnce = ReadAnswer(policy({"elsewhere"}));
        start(autosave.reconcile(read.read()));
        QVERIFY(!autosave.error().isNull());
        // Differs from the reconcile's answer, so the checks below prove that the reload made its
        // own read.
        read.calls.answerAtOnce = ReadAnswer(policy({"elsewhere", "too"}));
        start(autosave.reload(read.read()));
        QVERIFY(autosave.error().isNull());
        QVERIFY(autosave.draft() == policy({"elsewhere", "too"}));
        QVERIFY(autosave.baseline() == policy({"elsewhere", "too"}));
        QVERIFY(autosave.isSaved());
        QVERIFY(!autosave.isSaving());
        QVERIFY(!autosave.uncertainSubmission());
    }

    // A throwing read halts even an autosave that was quiet before, and the exception's text is
    // shown.
    void aReadThatThrowsHaltsWithItsText()
    {
        PolicyAutosave autosave(policy({"a"}), 1);
        start(autosave.reload(
            []() -> QCoro::Task<ReadAnswer> { throw std::runtime_error("read broke"); }));
        QVERIFY(!autosave.isSaving());
        QCOMPARE(autosave.error(), QStringLiteral("read broke"));
    }

    // The coroutine waiting on the store or the read outlives the autosave. Answering it must not
    // touch the destroyed object, so the test passes by getting through both answers without a
    // crash.
    void anAutosaveGoneMidSaveEndsItsTaskQuietly()
    {
        ScriptedStore store;
        ScriptedRead read;
        auto autosave = std::make_unique<PolicyAutosave>(policy({"a"}), 1);
        autosave->setDraft(policy({"b"}));
        autosave->save(store.store());
        autosave.reset();
        store.calls.answer(std::nullopt);

        autosave = std::make_unique<PolicyAutosave>(policy({"a"}), 1);
        start(autosave->reload(read.read()));
        autosave.reset();
        read.calls.answer(ReadAnswer(policy({"c"})));
    }

    // Random edits, answers, states, reconciles and reloads, driven as the editor drives the
    // autosave (every draft change saves; a reconcile is followed by a save), checked against the
    // invariants after every step.
    void randomSequencesKeepTheInvariants_data()
    {
        QTest::addColumn<unsigned>("seed");
        // Fixed seeds, named in the row, so that a failing sequence can be run again.
        for (unsigned seed : {1u, 7u, 42u, 2026u, 90210u}) {
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
        }
    }

    void randomSequencesKeepTheInvariants()
    {
        QFETCH(unsigned, seed);
        std::mt19937 random(seed);
        // Gives a number from 0 to count - 1, so pick(4) == 0 is true about one time in four.
        // Standard libraries may implement the distribution differently, and a seed's sequence can
        // differ with them.
        auto pick = [&random](int count) {
            return std::uniform_int_distribution<int>(0, count - 1)(random);
        };
        // A small pool makes equal drafts come up often. It includes two that differ in units
        // alone and one that allows nothing.
        const std::vector<InlinePolicyDraft> drafts{policy({"a"}), policy({"a", "b"}),
                                                    policy({"b"}), policy({"a"}, 20), policy({})};
        PolicyAutosave autosave(drafts[0], 0);
        ScriptedStore store;
        ScriptedRead read;
        // Destroyed before the store, the read and the autosave, as it is declared after them.
        // That cuts the connection, so a draft change during teardown cannot start a save.
        QObject context;
        connect(&autosave, &PolicyAutosave::draftChanged, &context,
                [&] { autosave.save(store.store()); });
        std::uint64_t revision = 0;

        for (int step = 0; step < 400; ++step) {
            // Action 5, and action 1 with no store waiting, change nothing; the checks after the
            // step still run.
            const int action = pick(6);
            if (action == 0) {
                autosave.setDraft(drafts[pick(int(drafts.size()))]);
            } else if (action == 1 && store.calls.waiting() > 0) {
                store.calls.answer(pick(4) == 0 ? StoreAnswer(QStringLiteral("x: failed"))
                                                : StoreAnswer());
            } else if (action == 2) {
                // Gives the next revision or the same one again: from 7 it becomes 8 or stays 7.
                // Adding before subtracting keeps the unsigned value from wrapping at zero.
                revision = revision + 1 - std::uint64_t(pick(2));
                autosave.observe(drafts[pick(int(drafts.size()))], revision);
            } else if (action == 3 || action == 4) {
                // Mostly offers policies the autosave already knows, so that the accepting
                // outcomes of a reconcile are reached as well as the conflict.
                std::vector<InlinePolicyDraft> candidates{autosave.baseline(), autosave.draft(),
                                                          drafts[pick(int(drafts.size()))]};
                if (autosave.uncertainSubmission()) {
                    candidates.push_back(*autosave.uncertainSubmission());
                }
                // Set before each reconcile or reload, so a read finishes within its step and none
                // is pending when the checks run.
                read.calls.answerAtOnce =
                    pick(5) == 0 ? coreFailure("x", "read failed")
                                 : ReadAnswer(candidates[pick(int(candidates.size()))]);
                if (action == 3) {
                    start(autosave.reconcile(read.read()));
                    autosave.save(store.store());
                } else {
                    start(autosave.reload(read.read()));
                }
            }

            QVERIFY2(store.calls.waiting() <= 1, "two stores in flight");
            if (store.calls.waiting() == 1) {
                QVERIFY(autosave.isSaving());
                QVERIFY2(!autosave.isSaved(), "saved while a store is in flight");
            }
            if (autosave.uncertainSubmission()) {
                QVERIFY2(autosave.isSaving() || !autosave.error().isNull(),
                         "uncertain submission while neither saving nor halted");
            }
            // When neither saving nor halted, nothing may be left to store: one more save must
            // submit nothing, and the draft must equal the baseline.
            if (!autosave.isSaving() && autosave.error().isNull()) {
                const std::size_t stores = store.submissions.size();
                autosave.save(store.store());
                QVERIFY2(store.submissions.size() == stores, "quiet autosave stored again");
                QVERIFY(autosave.draft() == autosave.baseline());
            }
        }
    }
};

QUORVEL_QTEST_GUILESS_SUITE(PolicyAutosaveTest)
#include "test_policy_autosave.moc"
