/*
 * A tool window showing a picture, closed by a click on the picture. ShowAbout pins it on top,
 * loads the picture, centres it and shows it modally.
 */
#include "server/app/uAbout.h"

#include "server/app/uZuvoWindows.h"

namespace zuvo {

TAboutBox::TAboutBox() : TPictureWindow(Qt::Tool) { Image->OnClick = [this] { ImageClick(); }; }

void TAboutBox::ImageClick() { done(QDialog::Accepted); }

void ShowAbout(const std::string& fileName) {
    TAboutBox about;
    about.SetKeepOnTop(true);
    about.KeepOnTop();
    about.LoadPicture(fileName);
    about.CentreOnScreen();
    WindowShow().ShowModal(about);
}

}  // namespace zuvo
