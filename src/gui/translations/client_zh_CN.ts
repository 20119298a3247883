<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Brelo::Application</name>
    <message>
        <source>Error accessing the configuration file</source>
        <translation>访问配置文件时出错</translation>
    </message>
    <message>
        <source>There was an error while accessing the configuration file at %1. Please make sure the file can be accessed by your user.</source>
        <translation>访问位于 %1 的配置文件时出错。请确认您的用户可以访问该文件。</translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation>退出 %1</translation>
    </message>
</context>
<context>
    <name>main.cpp</name>
    <message>
        <source>%1 requires on a working system tray. If you are running XFCE, please follow &lt;a href=&quot;%2&quot;&gt;these instructions&lt;/a&gt;. Otherwise, please install a system tray application such as &apos;trayer&apos; and try again.</source>
        <translation>%1 需要可用的系统托盘。如果您使用 XFCE，请按照&lt;a href=&quot;%2&quot;&gt;这些说明&lt;/a&gt;操作。否则，请安装 “trayer” 等系统托盘程序后重试。</translation>
    </message>
    <message>
        <source>System Tray not available</source>
        <translation>系统托盘不可用</translation>
    </message>
</context>
</TS>
