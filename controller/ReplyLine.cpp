// The reply line: which bytes are kept, and a fresh line once one is complete. No byte lands
// outside the buffer.

#include "ReplyLine.h"

void ReplyLine::reset()
{
    count_ = 0;
    buffer_ = QByteArray(FirstLength, ' ');
}

void ReplyLine::store(char byte)
{
    const auto code = static_cast<unsigned char>(byte);
    if (code < 32 || code == '!' || code == '$' || code == '*' || code == '@')
        return;
    if (count_ >= buffer_.size())
        return;
    buffer_[count_] = byte;
    ++count_;
}

void ReplyLine::completeLine()
{
    count_ = 0;
    buffer_ = QByteArray(NextLength, ' ');
}
