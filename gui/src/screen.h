// Names shared by the controller and the screens: which screen the root window
// shows, and the password rules the screens state.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "password_policy.h"

// The values of App::current_screen; any other value shows an empty area.
namespace Screen {
Q_NAMESPACE
QML_ELEMENT

enum Value : int {
    Home = 0,  // the selection, or the file picker while show_picker holds
    Password = 1,
    Progress = 2,
    Result = 3,
    Destination = 4,
    Info = 5,
};
Q_ENUM_NS(Value)

}  // namespace Screen

// The engine's password rules, as the screens state them.
class PasswordRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int min_length READ min_length CONSTANT)

public:
    using QObject::QObject;
    static constexpr int min_length() { return static_cast<int>(password_policy::MIN_PASSWORD_LENGTH); }
};
