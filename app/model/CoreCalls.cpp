// The one object file that compiles the core client's typed calls and decoders for the model:
// every header that can ask for a result includes only CoreClient.h, which declares
// makeCoreCall<T> without the client or the decoder templates.

#include "app/model/CoreClient.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/model/AppPairing.h"
#include "app/model/ConnectorLogo.h"
#include "app/onboarding/SetupResults.h"
#include "core_client/CoreResults.h"
#include "core_client/QuorvelCoreClient.h"
#include "core_client/decoding/Decoder.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app {
namespace {

// Holds one call and its result, which arrives by one of two routes: sendThrough() lets the client
// decode it, while answer() takes a plain JSON reply and decodes it here. Either way it waits in
// m_result until take() collects it.
template <typename T> class TypedCoreCall final : public ResultCall<T>
{
public:
    using ResultCall<T>::ResultCall;

    void sendThrough(core_client::QuorvelCoreClient& client, std::function<void()> done) override
    {
        // The callback holds a bare this, so the call object must be kept alive until the reply
        // has come. The result is stored before done() runs, so done() may call take() at once.
        client.call<T>(this->method(), this->params(),
                       [this, done = std::move(done)](core_client::CoreResult<T> result) {
                           m_result.emplace(std::move(result));
                           done();
                       });
    }

    void answer(core_client::CoreResult<core_client::JSONValue> reply) override
    {
        if (!reply) {
            // An error needs no decoding and is passed on as the same CoreError, now inside a
            // result of type T.
            m_result.emplace(reply.error());
        } else if constexpr (std::is_same_v<T, core_client::JSONValue>) {
            // A caller asking for JSONValue gets the reply itself; the compile-time branch also
            // means no decoder is instantiated for that type.
            m_result.emplace(std::move(*reply));
        } else {
            m_result.emplace(core_client::decodeResult<T>(*reply));
        }
    }

    core_client::CoreResult<T> take() override
    {
        // With no result stored, the caller gets a brokerClosed error instead of a read from an
        // empty optional.
        if (!m_result) {
            return core_client::CoreError::brokerClosed();
        }
        // Moves the value out but leaves m_result engaged, so take() is meant to be called once
        // per result.
        return std::move(*m_result);
    }

private:
    std::optional<core_client::CoreResult<T>> m_result;
};

} // namespace

// Defined in this source file only, so other files can link just the types instantiated below. A
// new result type needs its own line there, and its decoder visible here.
template <typename T>
std::shared_ptr<ResultCall<T>> makeCoreCall(core_client::CoreMethod method,
                                            core_client::JSONValue params)
{
    return std::make_shared<TypedCoreCall<T>>(method, std::move(params));
}

// Every result type the model and its screens ask the core for.
#define QUORVEL_APP_CORE_CALL(Type)                                                                \
    template std::shared_ptr<ResultCall<Type>> makeCoreCall<Type>(core_client::CoreMethod,         \
                                                                  core_client::JSONValue);
// The macro takes one argument, so a type with a comma outside parentheses, such as a map's two
// template arguments, needs an alias first.
QUORVEL_APP_CORE_CALL(core_client::JSONValue)
QUORVEL_APP_CORE_CALL(std::string)
QUORVEL_APP_CORE_CALL(core_client::CoreState)
QUORVEL_APP_CORE_CALL(core_client::Connector)
QUORVEL_APP_CORE_CALL(core_client::AccessProfile)
QUORVEL_APP_CORE_CALL(core_client::Workspace)
QUORVEL_APP_CORE_CALL(core_client::Root)
QUORVEL_APP_CORE_CALL(core_client::HumanProfile)
QUORVEL_APP_CORE_CALL(core_client::CredentialCreationResult)
QUORVEL_APP_CORE_CALL(AppPairingRequest)
QUORVEL_APP_CORE_CALL(AppPairingResult)
QUORVEL_APP_CORE_CALL(core_client::HumanCredentialCreationResult)
QUORVEL_APP_CORE_CALL(core_client::InboxAttentionCounts)
QUORVEL_APP_CORE_CALL(std::vector<core_client::AuditEvent>)
QUORVEL_APP_CORE_CALL(core_client::AuditPage)
QUORVEL_APP_CORE_CALL(std::optional<ConnectorLogo>)
QUORVEL_APP_CORE_CALL(onboarding::ReadOnlySetupResult)
QUORVEL_APP_CORE_CALL(onboarding::FirstRequestReceipt)
QUORVEL_APP_CORE_CALL(core_client::AppleSettingsSnapshot)
QUORVEL_APP_CORE_CALL(core_client::AppleAccessSnapshot)
QUORVEL_APP_CORE_CALL(core_client::AppleRemindersAuthorizationStatus)
QUORVEL_APP_CORE_CALL(std::vector<core_client::AppleReminderList>)
QUORVEL_APP_CORE_CALL(std::optional<std::vector<core_client::FastmailMailbox>>)
QUORVEL_APP_CORE_CALL(std::optional<std::vector<core_client::GmailLabel>>)
QUORVEL_APP_CORE_CALL(std::optional<std::vector<core_client::SlackConversation>>)
#undef QUORVEL_APP_CORE_CALL

} // namespace quorvel::app
