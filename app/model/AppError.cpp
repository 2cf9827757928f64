/*
 * Builds the error value the model shows and converts whatever an action body threw into it. The
 * factories fill either m_core or m_description, and both text getters look at m_core first.
 */
#include "app/model/AppError.h"

#include <new>

namespace quorvel::app {

AppError AppError::core(core_client::CoreError error)
{
    AppError made;
    made.m_core = std::move(error);
    return made;
}

AppError AppError::other(QString description)
{
    AppError made;
    made.m_description = std::move(description);
    return made;
}

AppError AppError::cancelled()
{
    AppError made = other(QStringLiteral("The operation was cancelled."));
    made.m_cancelled = true;
    return made;
}

QString AppError::displayText() const
{
    if (m_core) {
        return QString::fromStdString(m_core->displayText());
    }
    return m_description;
}

QString AppError::localizedDescription() const
{
    if (m_core) {
        return QString::fromStdString(m_core->message);
    }
    return m_description;
}

AppError errorOfCurrentException()
{
    // ActionFailure and std::bad_alloc derive from std::exception, so their handlers must come
    // before the general one.
    try {
        // Rethrows the exception being handled, so this may only be called from within a catch
        // block; with none active, the program terminates.
        throw;
    } catch (const ActionFailure& failure) {
        return failure.error();
    } catch (const std::bad_alloc&) {
        return AppError::other(QStringLiteral("The app ran out of memory."));
    } catch (const std::exception& exception) {
        return AppError::other(QString::fromUtf8(exception.what()));
    } catch (...) {
        return AppError::other(QStringLiteral("An unexpected error occurred."));
    }
}

} // namespace quorvel::app
