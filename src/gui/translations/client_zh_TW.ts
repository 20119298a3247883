<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name>Brelo::Application</name>
    <message>
        <source>Error accessing the configuration file</source>
        <translation>存取設定檔時發生錯誤</translation>
    </message>
    <message>
        <source>There was an error while accessing the configuration file at %1. Please make sure the file can be accessed by your user.</source>
        <translation>存取位於 %1 的設定檔時發生錯誤。請確認您的使用者可以存取該檔案。</translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation>結束 %1</translation>
    </message>
</context>
<context>
    <name>main.cpp</name>
    <message>
        <source>%1 requires on a working system tray. If you are running XFCE, please follow &lt;a href=&quot;%2&quot;&gt;these instructions&lt;/a&gt;. Otherwise, please install a system tray application such as &apos;trayer&apos; and try again.</source>
        <translation>%1 需要可用的系統匣。若您使用 XFCE，請依照&lt;a href=&quot;%2&quot;&gt;這些說明&lt;/a&gt;操作。否則，請安裝 “trayer” 等系統匣程式後再試一次。</translation>
    </message>
    <message>
        <source>System Tray not available</source>
        <translation>系統匣無法使用</translation>
    </message>
</context>
</TS>
