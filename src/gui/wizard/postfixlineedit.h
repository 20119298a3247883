#pragma once

#include <QLineEdit>

namespace Brelo {

// A line edit that paints a fixed, greyed postfix after the typed text; the postfix never
// becomes part of the editable text.
class PostfixLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit PostfixLineEdit(QWidget *parent);

    void setPostfix(const QString &postfix);
    QString postfix() const { return _postfix; }
    QString fullText() const;
    void setFullText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _postfix;
};

} // namespace Brelo
